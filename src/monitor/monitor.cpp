// Monitor start, stop and status around the worker thread.
#include "monitor/monitor.hpp"

#include <filesystem>

#include "monitor/storage.hpp"
#include "platform/thread_name.hpp"
#include "store/settings.hpp"

namespace korvane::monitor {

namespace {

// Returned whenever the worker slot or the status guard yields no lock.
constexpr const char* kUnavailable = "Monitor unavailable.";

}  // namespace

Monitor::Monitor() : Monitor(Body(run)) {}

// status_ is shared: the worker gets it through RunArguments and writes to it, while status()
// reads copies under its lock.
Monitor::Monitor(Body body) : body_(std::move(body)), status_(std::make_shared<Guarded<MonitorStatus>>()) {}

// NOLINTNEXTLINE(bugprone-exception-escape): only stopping threads throws; ending then is right
Monitor::~Monitor() { (void)stop(); }

// Kept behind its own mutex so status() can learn whether the worker ended without waiting on the
// worker slot, which stop() holds while it joins.
void Monitor::set_liveness(std::shared_ptr<std::atomic<bool>> finished) {
    std::lock_guard lock(liveness_mutex_);
    liveness_ = std::move(finished);
}

Result<void> Monitor::start(const SharedStore& store) {
    auto slot = worker_.lock();
    if (!slot) return fail(kUnavailable);
    auto& worker = **slot;
    // A worker whose body has returned is joined and cleared here so a new one can start; one
    // still running refuses the start.
    if (worker) {
        if (!worker->finished->load()) return fail("Monitoring is already running.");
        worker->handle.join();
        worker.reset();
        set_liveness(nullptr);
        // The reaped worker no longer runs: a start refused below must not leave it listed as running.
        if (auto status = status_->lock()) {
            (*status)->running = false;
            (*status)->processes.clear();
            (*status)->watched_folders.clear();
        }
    }

    // The arguments are read under the store lock, which is released before the status lock is
    // taken below, so the two are never held together.
    RunArguments arguments;
    {
        auto locked = store->lock();
        if (!locked) return fail("Storage unavailable.");
        Store& s = **locked;
        KORVANE_ASSIGN(arguments.settings, settings(s));
        KORVANE_ASSIGN(arguments.config, monitoring_config(s));
        if (auto path = s.database_path(); path && !path->empty()) {
            // Notifications name canonical paths, so the directory is resolved the same way.
            std::error_code ec;
            // Example: a database at /var/lib/k/store.db excludes /var/lib/k, canonicalized; if
            // canonicalization fails, the unresolved parent is used.
            auto directory = std::filesystem::path(*path).parent_path();
            auto resolved = std::filesystem::weakly_canonical(directory, ec);
            arguments.excluded_directory = (ec ? directory : resolved).string();
        }
    }
    arguments.store = store;
    // A fresh stop flag for each start; the Worker keeps one reference so stop() can signal the
    // thread that holds the other.
    arguments.stop = std::make_shared<std::atomic<bool>>(false);
    arguments.status = status_;

    {
        // The status is reset and marked running before the thread exists, so the worker writes
        // into a clean status and status() reports running at once.
        auto status = status_->lock();
        if (!status) return fail(kUnavailable);
        **status = MonitorStatus{};
        (*status)->running = true;
    }

    Worker next{
        arguments.stop, {}, std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false)};
    try {
        // Both the normal and the throwing path end by setting finished, which status() reads;
        // failed is set first, and stop() reads it only after join.
        next.handle = std::thread(
            [body = body_, arguments = std::move(arguments), finished = next.finished, failed = next.failed]() mutable {
                platform::set_current_thread_name("korvane-monitor");
                try {
                    body(std::move(arguments));
                } catch (...) {
                    failed->store(true);
                }
                finished->store(true);
            });
    } catch (const std::system_error&) {
        if (auto status = status_->lock()) (*status)->running = false;
        return fail("Cannot start monitor worker.");
    }
    // Published only once the thread exists, while the slot is still held.
    set_liveness(next.finished);
    worker.emplace(std::move(next));
    return ok();
}

Result<void> Monitor::stop() {
    {
        auto slot = worker_.lock();
        if (!slot) return fail(kUnavailable);
        // Moving out and resetting empties the slot; the moved-from Worker's handle is not
        // joinable, so reset() does not join twice.
        std::optional<Worker> worker = std::move(**slot);
        (*slot)->reset();
        if (worker) {
            // The join returns only once the body notices the stop flag and returns.
            worker->stop->store(true, std::memory_order_seq_cst);
            worker->handle.join();
            set_liveness(nullptr);
            if (worker->failed->load()) {
                // The worker is gone: the status must not go on saying it runs.
                if (auto status = status_->lock()) {
                    (*status)->running = false;
                    (*status)->processes.clear();
                    (*status)->watched_folders.clear();
                }
                // A body that returned normally falls through to the common reset below instead.
                return fail("Monitor worker failed.");
            }
        }
    }
    // Also reached with no worker, so stop() on an idle monitor succeeds and only marks the status
    // stopped.
    auto status = status_->lock();
    if (!status) return fail(kUnavailable);
    (*status)->running = false;
    (*status)->processes.clear();
    (*status)->watched_folders.clear();
    return ok();
}

MonitorStatus Monitor::status() {
    // A broken slot counts as a finished worker.
    bool finished = worker_.poisoned();
    if (!finished) {
        std::lock_guard lock(liveness_mutex_);
        // No worker (null liveness) counts as not finished.
        finished = liveness_ && liveness_->load();
    }
    MonitorStatus copy;
    {
        auto status = status_->lock();
        if (!status) {
            copy.supported = false;
            copy.running = false;
            return copy;
        }
        copy = **status;
    }
    // Only the returned copy is corrected; the stored status keeps saying running until start or
    // stop resets it.
    if (copy.running && finished) {
        copy.running = false;
        copy.processes.clear();
        copy.watched_folders.clear();
        copy.errors.push_back("Monitor worker stopped unexpectedly. Restart monitoring.");
    }
    return copy;
}

}  // namespace korvane::monitor
