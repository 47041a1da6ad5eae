// The monitor worker's steps: folder watches at set-up, process scans, notification handling,
// the per-iteration store write and tear-down.
#include "monitor/worker.hpp"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/clock.hpp"
#include "core/utf8.hpp"
#include "monitor/storage.hpp"
#include "monitor/watch_messages.hpp"
#include "policy/risk.hpp"

namespace korvane::monitor {

namespace {

// Upper bound on the status error list; add_error drops the oldest entry once a push takes the
// list past 20.
constexpr std::size_t kMaxErrors = 20;
// The most paths kept from one file notification; the rest are added to the worker's dropped
// count.
constexpr std::size_t kMaxPaths = 64;
// After each scan attempt, successful or not, the next one is scheduled this far ahead.
constexpr auto kScanInterval = std::chrono::seconds(2);
// The longest one iteration blocks on the watcher queue, or sleeps when there is no watcher, so
// the loop sees the stop flag within about this long plus the iteration's own work.
constexpr auto kWait = std::chrono::milliseconds(100);

constexpr const char* kSeenExplanation =
    "Process name matches a configured agent candidate. Name matching is not verified agent identity. "
    "No action was blocked.";
constexpr const char* kExitedExplanation =
    "Previously observed candidate is absent from the process snapshot. Short-lived processes can be missed "
    "between scans.";
// Added on every notification marked for rescan; add_error's duplicate check keeps it to one
// entry.
constexpr const char* kMissedNotifications =
    "The OS reported missed file notifications. Coverage is incomplete; restart monitoring to re-establish watches.";

// Takes back a message that no longer holds (a folder reported missing is watched again).
void remove_error(Guarded<MonitorStatus>& status, const std::string& message) {
    // When the lock yields no guard, nothing is removed.
    auto guard = status.lock();
    if (!guard) return;
    auto& errors = (*guard)->errors;
    // Erase-remove takes out every equal entry, though add_error never stores two equal entries.
    errors.erase(std::remove(errors.begin(), errors.end(), message), errors.end());
}

}  // namespace

void add_error(Guarded<MonitorStatus>& status, const std::string& message) {
    auto guard = status.lock();
    if (!guard) return;
    auto& errors = (*guard)->errors;
    // The duplicate check comes before the push, so a repeated message neither moves to the end
    // nor pushes an older entry out.
    if (std::find(errors.begin(), errors.end(), message) != errors.end()) return;
    errors.push_back(message);
    // Each call adds at most one entry, so one erase from the front is enough: with 20 entries, a
    // 21st push leaves entries 2 to 21.
    if (errors.size() > kMaxErrors) errors.erase(errors.begin());
}

std::vector<ProcessIdentity> scan(const platform::ProcessSnapshot& snapshot, const std::set<std::string>& candidates) {
    std::vector<ProcessIdentity> out;
    // With no candidates the snapshot is not walked at all.
    if (candidates.empty()) return out;
    for (const auto& process : snapshot.processes()) {
        // Candidates are lower-cased in set_up, so lower-casing the process name makes the match
        // case-insensitive but otherwise exact.
        if (!candidates.count(lower_case(process.name))) continue;
        out.push_back(ProcessIdentity{process.pid, process.started_at, process.name, process.executable});
    }
    // Sorting by pid makes the result's order independent of the snapshot's order.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return out;
}

std::vector<Observation> file_observations(const std::vector<std::string>& paths, ChangeWindow& window, ActionKind kind,
                                           const Settings& settings, std::string_view category, Instant now) {
    // A single engine, built on first use and shared by every later call.
    static const RuleEngine engine;
    std::vector<Observation> out;
    out.reserve(paths.size());
    for (const auto& path : paths) {
        // The text form goes into the observation, while the window below records the raw path.
        std::string resource = valid_utf8(path);
        // The returned count already includes this path, so the first path of a burst scores with
        // a count of 1.
        std::uint32_t count = window.record(now, kind, path);
        Attempt attempt;
        // With the actor unknown, not suspicious and not a known executable, the risk depends only
        // on the kind, the resource and the count.
        attempt.agent = "Unknown process";
        attempt.kind = kind;
        attempt.resource = resource;
        attempt.file_count = count;
        attempt.suspicious = false;
        attempt.known_executable = false;
        Assessment assessment = engine.assess(attempt, settings);
        Observation o;
        // The timestamp is wall-clock text, while `now` is the steady-clock instant the window
        // counts with.
        o.timestamp = now_rfc3339();
        o.category = std::string(category);
        o.resource = std::move(resource);
        o.risk = assessment.risk;
        // With a count of 3 the text reads "3 distinct paths of this operation type …", followed
        // by the engine's explanation.
        o.explanation = "Observed after the filesystem notification; actor unknown. " + std::to_string(count) +
                        " distinct paths of this operation type in the last 10 seconds (bounded window). " +
                        assessment.explanation + " Nothing was prevented.";
        out.push_back(std::move(o));
    }
    return out;
}

RunState::RunState(RunArguments arguments) : args_(std::move(arguments)) {
    // Notified paths are compared as text, so the directory is turned into text the same way.
    if (args_.excluded_directory) excluded_ = valid_utf8(*args_.excluded_directory);
    // Scoring starts from the configured folders; publish_folders later adds their resolved forms.
    scoring_ = args_.settings;
    // Every entry starts unwatched and not marked for retry; set_up then tries each once.
    for (const auto& folder : args_.settings.protected_folders)
        folders_.push_back(Folder{folder, {}, false, false, {}});
}

RunState::~RunState() = default;

// After tear_down the watcher is gone and dropped_ already holds its count, so the total stays the
// same.
std::uint64_t RunState::dropped() const { return dropped_ + (watcher_ ? watcher_->dropped() : 0); }

void RunState::set_up() {
    auto created = platform::create_file_watcher();
    // Without a watcher, no folder is watched, rewatch returns at once and iterate sleeps instead;
    // process scans still run.
    if (auto* refused = std::get_if<platform::WatchCause>(&created)) {
        add_error(*args_.status, "Folder watcher unavailable: " + watch_reason(*refused));
    } else {
        watcher_ = std::move(std::get<std::unique_ptr<platform::FileWatcher>>(created));
        for (auto& folder : folders_) {
            // The stop flag is checked between folders, since one watch can take a while.
            if (stopping()) break;
            watch_folder(folder, /*at_start=*/true);
            // Watched folders are appended one by one so the status shows progress during a long
            // set-up; publish_folders then replaces the whole list.
            if (folder.watched)
                if (auto guard = args_.status->lock()) (*guard)->watched_folders.push_back(folder.configured);
        }
        publish_folders();
    }
    // Lower-cased here so scan can compare lower-cased process names against them.
    for (const auto& name : args_.config.agent_names) candidates_.insert(lower_case(name));
    snapshot_ = std::make_unique<platform::ProcessSnapshot>();
    // Set to now so the first iterate scans right away.
    next_scan_ = std::chrono::steady_clock::now();
}

bool RunState::stopping() const { return args_.stop->load(std::memory_order_acquire); }

void RunState::watch_folder(Folder& folder, bool at_start) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(folder.configured, ec);
    // is_directory reports an error through ec and returns false, so ec is checked again after it.
    if (ec || !std::filesystem::is_directory(canonical, ec) || ec) {
        // Looked at again each scan: a folder that appears later is watched from then on.
        folder.retry = true;
        // Only the first attempt reports the folder; later failed retries add no message.
        if (at_start) {
            // Kept in stale so the message is taken back once the folder is watched.
            std::string message = "Folder is missing or inaccessible: " + folder.configured;
            add_error(*args_.status, message);
            folder.stale.push_back(std::move(message));
        }
        return;
    }
    // Stored before the duplicate and watch checks, so publish_folders scores against it even if
    // this entry ends up unwatched.
    folder.resolved = canonical.string();
    // Two entries naming one directory: only the first is watched and listed.
    for (const auto& other : folders_) {
        if (&other != &folder && other.watched && other.resolved == folder.resolved) {
            folder.retry = true;
            return;
        }
    }
    // Retry is cleared before the watch; if the watcher refuses, the entry is not marked for retry
    // again.
    folder.retry = false;
    // The callback lets the watcher stop its walk when the stop flag is set.
    if (auto refused = watcher_->watch(folder.resolved, [this] { return stopping(); })) {
        add_error(*args_.status, "Cannot watch " + folder.configured + ": " + watch_reason(*refused));
        return;
    }
    folder.watched = true;
    for (const auto& message : folder.stale) remove_error(*args_.status, message);
    folder.stale.clear();
}

void RunState::publish_folders() {
    std::vector<std::string> watched;
    // Rebuilt from the settings on every call, so resolved paths do not pile up over repeated
    // calls.
    scoring_.protected_folders = args_.settings.protected_folders;
    for (const auto& folder : folders_) {
        if (folder.watched) watched.push_back(folder.configured);
        // A resolved path equal to its configured one is not added twice.
        if (!folder.resolved.empty() && folder.resolved != folder.configured)
            scoring_.protected_folders.push_back(folder.resolved);
    }
    if (auto guard = args_.status->lock()) (*guard)->watched_folders = std::move(watched);
}

void RunState::rewatch() {
    if (!watcher_) return;
    bool changed = false;
    for (auto& folder : folders_) {
        // Only entries marked for retry are tried, and none once stopping.
        if (!folder.retry || stopping()) continue;
        watch_folder(folder, /*at_start=*/false);
        // Republished only when at least one entry became watched; retries that fail change
        // nothing in the status.
        changed = changed || folder.watched;
    }
    if (changed) publish_folders();
}

void RunState::iterate() {
    // Rewatch runs on the scan schedule, so a folder that comes back is picked up within about one
    // scan interval.
    if (std::chrono::steady_clock::now() >= next_scan_) {
        scan_processes();
        rewatch();
    }
    // Without a watcher, the sleep keeps the loop from spinning.
    if (!watcher_) {
        std::this_thread::sleep_for(kWait);
    } else if (auto item = watcher_->next(kWait)) {
        if (auto* event = std::get_if<platform::FileEvent>(&*item))
            handle(std::move(*event));
        else
            handle(std::move(std::get<platform::FileWatchError>(*item)));
    }
    // Runs every iteration; it returns at once when nothing is pending.
    store_pending();
}

void RunState::handle(platform::FileWatchError&& error) {
    std::string message = watch_error_message(error);
    add_error(*args_.status, message);
    // Only RootLost changes folder state; other errors only add their message.
    if (error.kind != platform::FileWatchErrorKind::RootLost) return;
    // A removed folder is no longer watched: it leaves the list and is watched again once back.
    bool changed = false;
    for (auto& folder : folders_) {
        // Matched on the resolved path, so only the watched entry for that directory is affected,
        // not duplicates of it.
        if (!folder.watched || folder.resolved != error.path) continue;
        folder.watched = false;
        folder.retry = true;
        // The message becomes stale so it is taken back once the folder is watched again.
        folder.stale.push_back(message);
        changed = true;
    }
    if (changed) publish_folders();
}

void RunState::scan_processes() {
    auto refreshed = snapshot_->refresh();
    if (!refreshed) {
        // Without a process list nothing is known to have started or ended: the known table
        // stays as it is and the status shows no processes rather than a stale or empty list.
        add_error(*args_.status, "Process list unavailable: " + refreshed.error());
        if (auto guard = args_.status->lock()) {
            (*guard)->processes.clear();
            (*guard)->dropped_events = dropped();
        }
        // The next attempt is still scheduled, so the scan is retried each interval.
        next_scan_ = std::chrono::steady_clock::now() + kScanInterval;
        return;
    }
    auto current = scan(*snapshot_, candidates_);
    const std::string now = now_rfc3339();
    // A process is keyed by pid and start time, so a reused pid with a new start time counts as a
    // new process, and the old one as exited.
    std::set<std::pair<std::uint32_t, std::uint64_t>> present;
    for (const auto& identity : current) {
        present.emplace(identity.pid, identity.started_at);
        if (known_.count({identity.pid, identity.started_at})) continue;
        // The executable path is the resource when it is known; otherwise the process name is.
        pending_.push_back(Observation{now, "process_seen", identity.executable.value_or(identity.name), identity,
                                       Risk::Caution, kSeenExplanation});
    }
    // Any process known from the last scan that is absent now is reported as exited once, because
    // known_ is rebuilt below.
    for (const auto& [key, identity] : known_) {
        if (present.count(key)) continue;
        pending_.push_back(Observation{now, "process_exited", identity.name, identity, Risk::Safe, kExitedExplanation});
    }
    known_.clear();
    // The known table is replaced by this scan's candidates.
    for (const auto& identity : current) known_.emplace(std::make_pair(identity.pid, identity.started_at), identity);
    if (auto guard = args_.status->lock()) {
        (*guard)->processes = std::move(current);
        (*guard)->last_scan = now;
        (*guard)->dropped_events = dropped();
    }
    next_scan_ = std::chrono::steady_clock::now() + kScanInterval;
}

void RunState::handle(platform::FileEvent&& event) {
    if (event.rescan) add_error(*args_.status, kMissedNotifications);
    // Counted on the notification's size: 100 paths add 36 to dropped_.
    if (event.paths.size() > kMaxPaths) dropped_ += event.paths.size() - kMaxPaths;
    std::vector<std::string> paths;
    for (auto& path : event.paths) {
        // At most 64 paths are kept; excluded paths do not count toward that limit.
        if (paths.size() == kMaxPaths) break;
        // The exclusion compares text, matching how excluded_ was built, while the raw path is
        // what is kept.
        if (excluded_ && excluded_path(valid_utf8(path), *excluded_)) continue;
        paths.push_back(std::move(path));
    }
    ActionKind kind;
    const char* category;
    switch (event.kind) {
        case platform::FileEventKind::Create:
            kind = ActionKind::ModifyFiles;
            category = "file_created";
            break;
        case platform::FileEventKind::Modify:
            kind = ActionKind::ModifyFiles;
            category = "file_changed";
            break;
        case platform::FileEventKind::Remove:
            kind = ActionKind::DeleteFiles;
            category = "file_removed";
            break;
        // Other kinds produce no observations; the rescan message and the dropped count above have
        // already been applied.
        default:
            return;
    }
    // The window is fed steady-clock time, so wall-clock changes do not distort its counts.
    auto observations = file_observations(paths, window_, kind, scoring_, category, std::chrono::steady_clock::now());
    pending_.insert(pending_.end(), std::make_move_iterator(observations.begin()),
                    std::make_move_iterator(observations.end()));
}

void RunState::store_pending() {
    if (pending_.empty()) return;
    std::optional<std::string> error;
    {
        auto guard = args_.store->lock();
        // The store lock is released at the end of this block, before add_error takes the status
        // lock.
        if (!guard) {
            error = "Storage unavailable.";
        } else {
            // The whole pending batch is written in one call.
            auto stored = record_observations(**guard, pending_);
            if (!stored) error = stored.error();
        }
    }
    // The store lock is released before the status lock is taken.
    if (error) {
        // On failure, every observation of the batch is counted as dropped.
        dropped_ += pending_.size();
        add_error(*args_.status, *error);
    }
    // Cleared whether or not the write succeeded; a failed batch is not retried.
    pending_.clear();
}

void RunState::tear_down() {
    // Folds the watcher's count into dropped_ before the watcher is destroyed with it.
    dropped_ = dropped();  // the watcher's count goes with it
    watcher_.reset();
    if (auto guard = args_.status->lock()) {
        (*guard)->running = false;
        (*guard)->processes.clear();
        (*guard)->watched_folders.clear();
        (*guard)->dropped_events = dropped();
    }
    // Pending observations are cleared without a store write.
    pending_.clear();
}

void run(RunArguments arguments) {
    // The flag is copied out before the arguments are moved into the state.
    StopFlag stop = arguments.stop;
    RunState state(std::move(arguments));
    state.set_up();
    while (!stop->load(std::memory_order_acquire)) state.iterate();
    state.tear_down();
}

}  // namespace korvane::monitor
