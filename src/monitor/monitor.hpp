// Monitor: the one activity monitor of the process. start/stop run the "korvane-monitor" worker
// thread (call them off the interface thread: stop waits for the worker to end); status may be
// called from any thread and never waits for a start or stop in progress. Lock order: the worker
// slot may be held while taking the store lock, the liveness lock or the status lock; the status
// lock and the store lock are never held together; status() takes only the liveness lock and then
// the status lock, each briefly.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/guarded.hpp"
#include "core/result.hpp"
#include "monitor/records.hpp"
#include "monitor/worker.hpp"
#include "store/store.hpp"

namespace korvane::monitor {

class Monitor {
public:
    // The worker thread body; `run` unless a test supplies another.
    using Body = std::function<void(RunArguments)>;

    Monitor();
    explicit Monitor(Body body);
    ~Monitor();  // stops and joins a running worker
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // Reads the settings and candidate names, resets the status and starts the worker.
    Result<void> start(const SharedStore& store);
    // Tells the worker to stop and waits for it; on an idle monitor only marks the status stopped.
    Result<void> stop();
    // A copy of the status; a worker that ended on its own is reported as not running. Does not
    // wait for the worker slot, so the window stays responsive while a stop joins the worker.
    MonitorStatus status();

private:
    friend struct MonitorTestAccess;

    struct Worker {
        StopFlag stop;
        std::thread handle;
        std::shared_ptr<std::atomic<bool>> finished;  // the thread body has returned
        std::shared_ptr<std::atomic<bool>> failed;    // ... by an exception

        Worker(StopFlag stop_flag, std::thread thread, std::shared_ptr<std::atomic<bool>> finished_flag,
               std::shared_ptr<std::atomic<bool>> failed_flag)
            : stop(std::move(stop_flag)),
              handle(std::move(thread)),
              finished(std::move(finished_flag)),
              failed(std::move(failed_flag)) {}
        Worker(Worker&&) = default;
        Worker& operator=(Worker&&) = delete;
        // A worker still running when its slot goes away (even a broken slot) is stopped and joined.
        ~Worker() {
            if (handle.joinable()) {
                stop->store(true);
                handle.join();
            }
        }
    };

    void set_liveness(std::shared_ptr<std::atomic<bool>> finished);

    Body body_;
    Guarded<std::optional<Worker>> worker_;
    // The current worker's "finished" flag (null without a worker), for status(); set under the slot.
    std::mutex liveness_mutex_;
    std::shared_ptr<std::atomic<bool>> liveness_;
    SharedStatus status_;
};

}  // namespace korvane::monitor
