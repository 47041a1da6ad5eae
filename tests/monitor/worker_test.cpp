// The worker's steps driven one by one: notification limits, queue overflow, store failures.
#include "monitor/worker.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "monitor/monitor_fixture.hpp"

namespace korvane::monitor {
namespace {

namespace fs = std::filesystem;

class WorkerSteps : public MonitorFixture {
protected:
    RunArguments arguments(const std::vector<std::string>& folders) {
        RunArguments a;
        a.store = store;
        a.settings.protected_folders = folders;
        a.excluded_directory = (dir.path() / "data").string();
        a.stop = std::make_shared<std::atomic<bool>>(false);
        a.status = status;
        return a;
    }
    SharedStatus status = std::make_shared<Guarded<MonitorStatus>>();
};

TEST_F(WorkerSteps, ANotificationBeyond64PathsCountsTheRestAsDropped) {
    RunState run(arguments({}));
    platform::FileEvent event{platform::FileEventKind::Create, {}, false};
    for (int i = 0; i < 70; ++i) event.paths.push_back(std::string("/elsewhere/f").append(std::to_string(i)));
    run.handle(std::move(event));
    EXPECT_EQ(run.dropped(), 6u);
    ASSERT_EQ(run.pending().size(), 64u);
    EXPECT_EQ(run.pending().back().resource, "/elsewhere/f63");

    // Excluded paths are removed before the first 64 are taken; other kinds give nothing.
    platform::FileEvent mixed{
        platform::FileEventKind::Remove, {(dir.path() / "data" / "protection.db-wal").string(), "/x"}, false};
    run.handle(std::move(mixed));
    EXPECT_EQ(run.pending().back().resource, "/x");
    EXPECT_EQ(run.pending().size(), 65u);
    run.handle(platform::FileEvent{platform::FileEventKind::Access, {"/y"}, false});
    EXPECT_EQ(run.pending().size(), 65u);

    // The missed-notification flag is an error; the batch is stored in one go.
    run.handle(platform::FileEvent{platform::FileEventKind::Other, {}, true});
    EXPECT_EQ(status->lock().value()->errors,
              std::vector<std::string>{"The OS reported missed file notifications. Coverage is incomplete; restart "
                                       "monitoring to re-establish watches."});
    run.store_pending();
    EXPECT_TRUE(run.pending().empty());
    EXPECT_EQ(stored().size(), 65u);

    // The dropped count reaches the status at the next scan.
    run.set_up();
    run.scan_processes();
    EXPECT_EQ(status->lock().value()->dropped_events, 6u);
}

TEST_F(WorkerSteps, AFloodBeyondTheQueueIsCountedAsDropped) {
    const auto folder = dir.path() / "protected";
    fs::create_directories(folder);
    RunState run(arguments({folder.string()}));
    run.set_up();
    // Alternating creations and removals give one notification each; nobody reads the queue.
    for (int i = 0; i < 800; ++i) {
        const auto path = folder / (std::string("f").append(std::to_string(i)));
        ::close(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        ::unlink(path.c_str());
    }
    EXPECT_TRUE(korvane::testing::eventually([&] { return run.dropped() > 0; }));
    run.tear_down();
    EXPECT_GT(run.dropped(), 0u);  // kept once the watcher is gone
    EXPECT_EQ(status->lock().value()->dropped_events, run.dropped());
}

TEST_F(WorkerSteps, AFailedStoreWriteDropsTheBatchAndSaysWhy) {
    RunState run(arguments({}));
    run.handle(platform::FileEvent{platform::FileEventKind::Modify, {"/a", "/b"}, false});
    store->poison();
    run.store_pending();
    EXPECT_TRUE(run.pending().empty());
    EXPECT_EQ(run.dropped(), 2u);
    EXPECT_EQ(status->lock().value()->errors, std::vector<std::string>{"Storage unavailable."});
}

TEST_F(WorkerSteps, WithoutWatcherOrNotificationsTheLoopStillWaits) {
    RunState run(arguments({}));
    run.set_up();
    auto before = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) run.iterate();
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(250));
}

}  // namespace
}  // namespace korvane::monitor
