// The monitor worker's steps: folder watches at set-up, process scans, notification handling,
// the per-iteration store write and tear-down.
#include "monitor/worker.hpp"

#include <algorithm>
#include <filesystem>

#include "core/clock.hpp"
#include "core/utf8.hpp"
#include "monitor/storage.hpp"
#include "policy/risk.hpp"

namespace korvane::monitor {

namespace {

constexpr std::size_t kMaxErrors = 20;
constexpr std::size_t kMaxPaths = 64;
constexpr auto kScanInterval = std::chrono::seconds(2);
constexpr auto kWait = std::chrono::milliseconds(100);

constexpr const char* kSeenExplanation =
    "Process name matches a configured agent candidate. Name matching is not verified agent identity. "
    "No action was blocked.";
constexpr const char* kExitedExplanation =
    "Previously observed candidate is absent from the process snapshot. Short-lived processes can be missed "
    "between scans.";
constexpr const char* kMissedNotifications =
    "The OS reported missed file notifications. Coverage is incomplete; restart monitoring to re-establish watches.";

}  // namespace

void add_error(Guarded<MonitorStatus>& status, const std::string& message) {
    auto guard = status.lock();
    if (!guard) return;
    auto& errors = (*guard)->errors;
    if (std::find(errors.begin(), errors.end(), message) != errors.end()) return;
    errors.push_back(message);
    if (errors.size() > kMaxErrors) errors.erase(errors.begin());
}

bool NotificationQueue::try_push(platform::FileWatchItem&& item) {
    {
        std::lock_guard lock(mutex_);
        if (closed_ || items_.size() >= kCapacity) return false;
        items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return true;
}

std::optional<platform::FileWatchItem> NotificationQueue::pop_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    auto item = std::move(items_.front());
    items_.pop_front();
    return item;
}

void NotificationQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    items_.clear();
}

std::size_t NotificationQueue::size() {
    std::lock_guard lock(mutex_);
    return items_.size();
}

std::vector<ProcessIdentity> scan(const platform::ProcessSnapshot& snapshot, const std::set<std::string>& candidates) {
    std::vector<ProcessIdentity> out;
    if (candidates.empty()) return out;
    for (const auto& process : snapshot.processes()) {
        if (!candidates.count(lower_case(process.name))) continue;
        out.push_back(ProcessIdentity{process.pid, process.started_at, process.name, process.executable});
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return out;
}

std::vector<Observation> file_observations(const std::vector<std::string>& paths, ChangeWindow& window, ActionKind kind,
                                           const Settings& settings, std::string_view category, Instant now) {
    static const RuleEngine engine;
    std::vector<Observation> out;
    out.reserve(paths.size());
    for (const auto& path : paths) {
        std::string resource = valid_utf8(path);
        std::uint32_t count = window.record(now, kind, resource);
        Attempt attempt;
        attempt.agent = "Unknown process";
        attempt.kind = kind;
        attempt.resource = resource;
        attempt.file_count = count;
        attempt.suspicious = false;
        attempt.known_executable = false;
        Assessment assessment = engine.assess(attempt, settings);
        Observation o;
        o.timestamp = now_rfc3339();
        o.category = std::string(category);
        o.resource = std::move(resource);
        o.risk = assessment.risk;
        o.explanation = "Observed after the filesystem notification; actor unknown. " + std::to_string(count) +
                        " distinct paths of this operation type in the last 10 seconds (bounded window). " +
                        assessment.explanation + " Nothing was prevented.";
        out.push_back(std::move(o));
    }
    return out;
}

RunState::RunState(RunArguments arguments)
    : args_(std::move(arguments)),
      queue_(std::make_shared<NotificationQueue>()),
      dropped_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

RunState::~RunState() {
    // The watcher's thread must be gone before the queue it feeds.
    watcher_.reset();
    queue_->close();
}

void RunState::set_up() {
    auto watcher = platform::create_file_watcher([queue = queue_, dropped = dropped_](platform::FileWatchItem&& item) {
        if (!queue->try_push(std::move(item))) dropped->fetch_add(1);
    });
    if (!watcher) {
        add_error(*args_.status, "Folder watcher unavailable: " + watcher.error());
    } else {
        watcher_ = std::move(*watcher);
        for (const auto& folder : args_.settings.protected_folders) {
            std::error_code ec;
            auto canonical = std::filesystem::canonical(folder, ec);
            if (ec || !std::filesystem::is_directory(canonical, ec) || ec) {
                add_error(*args_.status, "Folder is missing or inaccessible: " + folder);
                continue;
            }
            if (!watched_.insert(canonical.string()).second) continue;
            auto watching = watcher_->watch(canonical.string());
            if (!watching) {
                add_error(*args_.status, "Cannot watch " + folder + ": " + watching.error());
                continue;
            }
            if (auto guard = args_.status->lock()) (*guard)->watched_folders.push_back(folder);
        }
    }
    for (const auto& name : args_.config.agent_names) candidates_.insert(lower_case(name));
    snapshot_ = std::make_unique<platform::ProcessSnapshot>();
    next_scan_ = std::chrono::steady_clock::now();
}

void RunState::iterate() {
    if (std::chrono::steady_clock::now() >= next_scan_) scan_processes();
    if (auto item = queue_->pop_for(kWait)) {
        if (auto* event = std::get_if<platform::FileEvent>(&*item))
            handle(std::move(*event));
        else
            add_error(*args_.status, "Folder watcher error: " + std::get<platform::FileWatchError>(*item).text);
    }
    store_pending();
}

void RunState::scan_processes() {
    snapshot_->refresh();
    auto current = scan(*snapshot_, candidates_);
    const std::string now = now_rfc3339();
    std::set<std::pair<std::uint32_t, std::uint64_t>> present;
    for (const auto& identity : current) {
        present.emplace(identity.pid, identity.started_at);
        if (known_.count({identity.pid, identity.started_at})) continue;
        pending_.push_back(Observation{now, "process_seen", identity.executable.value_or(identity.name), identity,
                                       Risk::Caution, kSeenExplanation});
    }
    for (const auto& [key, identity] : known_) {
        if (present.count(key)) continue;
        pending_.push_back(Observation{now, "process_exited", identity.name, identity, Risk::Safe, kExitedExplanation});
    }
    known_.clear();
    for (const auto& identity : current) known_.emplace(std::make_pair(identity.pid, identity.started_at), identity);
    if (auto guard = args_.status->lock()) {
        (*guard)->processes = std::move(current);
        (*guard)->last_scan = now;
        (*guard)->dropped_events = dropped_->load();
    }
    next_scan_ = std::chrono::steady_clock::now() + kScanInterval;
}

void RunState::handle(platform::FileEvent&& event) {
    if (event.rescan) add_error(*args_.status, kMissedNotifications);
    if (event.paths.size() > kMaxPaths) dropped_->fetch_add(event.paths.size() - kMaxPaths);
    std::vector<std::string> paths;
    for (auto& path : event.paths) {
        if (paths.size() == kMaxPaths) break;
        if (args_.excluded_directory && excluded_path(valid_utf8(path), *args_.excluded_directory)) continue;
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
        default:
            return;
    }
    auto observations =
        file_observations(paths, window_, kind, args_.settings, category, std::chrono::steady_clock::now());
    pending_.insert(pending_.end(), std::make_move_iterator(observations.begin()),
                    std::make_move_iterator(observations.end()));
}

void RunState::store_pending() {
    if (pending_.empty()) return;
    std::optional<std::string> error;
    {
        auto guard = args_.store->lock();
        if (!guard) {
            error = "Storage unavailable.";
        } else {
            auto stored = record_observations(**guard, pending_);
            if (!stored) error = stored.error();
        }
    }
    // The store lock is released before the status lock is taken.
    if (error) {
        dropped_->fetch_add(pending_.size());
        add_error(*args_.status, *error);
    }
    pending_.clear();
}

void RunState::tear_down() {
    watcher_.reset();
    queue_->close();
    if (auto guard = args_.status->lock()) {
        (*guard)->running = false;
        (*guard)->processes.clear();
        (*guard)->watched_folders.clear();
        (*guard)->dropped_events = dropped_->load();
    }
    pending_.clear();
}

void run(RunArguments arguments) {
    StopFlag stop = arguments.stop;
    RunState state(std::move(arguments));
    state.set_up();
    while (!stop->load(std::memory_order_acquire)) state.iterate();
    state.tear_down();
}

}  // namespace korvane::monitor
