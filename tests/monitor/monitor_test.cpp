// The monitor end to end: real processes in /proc, real folders under inotify, a real database.
#include "monitor/monitor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include "monitor/commands.hpp"
#include "monitor/monitor_fixture.hpp"
#include "result_check.hpp"

namespace korvane::monitor {

struct MonitorTestAccess {
    static void poison_slot(Monitor& m) { m.worker_.poison(); }
    static SharedStatus status(Monitor& m) { return m.status_; }
};

namespace {

namespace fs = std::filesystem;
using korvane::testing::ChildProcess;
using korvane::testing::eventually;
using korvane::testing::write_file;

const std::string kSeenText =
    "Process name matches a configured agent candidate. Name matching is not verified agent identity. No action was "
    "blocked.";

std::string file_text(int count, const std::string& reasons) {
    return "Observed after the filesystem notification; actor unknown. " + std::to_string(count) +
           " distinct paths of this operation type in the last 10 seconds (bounded window). " + reasons +
           " Nothing was prevented.";
}

using MonitorRun = MonitorFixture;

TEST_F(MonitorRun, CandidateProcessesAreSeenAndTheirExitObserved) {
    // Names unique to this test process, so parallel runs never see each other's helpers.
    const std::string suffix = std::to_string(::getpid());
    const std::string name = "kvc" + suffix;   // matched by its upper-case candidate
    const std::string other = "kvo" + suffix;  // not matched: the candidate has ".exe"
    set_folders({});
    set_names({"KVC" + suffix, other + ".exe"});
    fs::create_symlink("/usr/bin/sleep", dir.path() / name);
    fs::create_symlink("/usr/bin/sleep", dir.path() / other);
    ChildProcess candidate((dir.path() / name).string(), {"30"});
    ChildProcess unmatched((dir.path() / other).string(), {"30"});
    ASSERT_TRUE(korvane::testing::wait_for_exec(candidate.pid(), name));
    ASSERT_TRUE(korvane::testing::wait_for_exec(unmatched.pid(), other));

    Monitor monitor;
    ASSERT_TRUE(monitor.start(store).has_value());
    const auto pid = static_cast<std::uint32_t>(candidate.pid());
    auto seen =
        wait_for([&](const Observation& o) { return o.category == "process_seen" && o.actor && o.actor->pid == pid; });
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->resource, "/usr/bin/sleep");  // the executable path, not the name
    EXPECT_EQ(seen->actor->name, name);
    EXPECT_EQ(seen->risk, Risk::Caution);
    EXPECT_EQ(seen->explanation, kSeenText);

    auto status = monitor.status();
    EXPECT_TRUE(status.running);
    ASSERT_EQ(status.processes.size(), 1u);  // whole-name matching: kvo… is not kvo….exe
    EXPECT_EQ(status.processes[0], *seen->actor);
    EXPECT_TRUE(status.last_scan.has_value());

    // The worker thread carries its name.
    bool named = false;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        named = named || comm == "korvane-monitor";
    }
    EXPECT_TRUE(named);

    candidate.end();
    auto exited = wait_for(
        [&](const Observation& o) { return o.category == "process_exited" && o.actor && o.actor->pid == pid; });
    ASSERT_TRUE(exited.has_value());
    EXPECT_EQ(exited->resource, name);
    EXPECT_EQ(exited->risk, Risk::Safe);
    EXPECT_EQ(exited->explanation,
              "Previously observed candidate is absent from the process snapshot. Short-lived processes can be missed "
              "between scans.");
    EXPECT_TRUE(eventually([&] { return monitor.status().processes.empty(); }));
    for (const auto& o : stored()) EXPECT_FALSE(o.actor && o.actor->pid == static_cast<std::uint32_t>(unmatched.pid()));
    ASSERT_TRUE(monitor.stop().has_value());
}

TEST_F(MonitorRun, FileChangesInProtectedFoldersAreScoredAndExplained) {
    const auto folder = dir.path() / "protected";
    fs::create_directories(folder);
    set_folders({folder.string()});
    set_names({});
    Monitor monitor;
    ASSERT_TRUE(monitor.start(store).has_value());
    EXPECT_TRUE(
        eventually([&] { return monitor.status().watched_folders == std::vector<std::string>{folder.string()}; }));

    const std::string protected_reason = "Resource is inside a user-protected folder.";
    const auto file = folder / "notes.txt";
    write_file(file, "one");
    auto created =
        wait_for([&](const Observation& o) { return o.category == "file_created" && o.resource == file.string(); });
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->risk, Risk::Dangerous);
    EXPECT_FALSE(created->actor.has_value());
    EXPECT_EQ(created->explanation, file_text(1, protected_reason));

    {
        std::ofstream out(file, std::ios::app);
        out << "two";
    }
    auto changed =
        wait_for([&](const Observation& o) { return o.category == "file_changed" && o.resource == file.string(); });
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(changed->explanation, file_text(1, protected_reason));  // creation and change: one path

    fs::remove(file);
    auto removed =
        wait_for([&](const Observation& o) { return o.category == "file_removed" && o.resource == file.string(); });
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(removed->risk, Risk::Dangerous);
    EXPECT_EQ(removed->explanation, file_text(1, protected_reason));

    // A name that is not UTF-8 arrives with the bad byte replaced.
    write_file(folder / "bad-\xff.txt", "x");
    const std::string replaced = (folder / "bad-\xEF\xBF\xBD.txt").string();
    EXPECT_TRUE(wait_for([&](const Observation& o) { return o.resource == replaced; }).has_value());

    ASSERT_TRUE(monitor.stop().has_value());
    // No candidate names: no process observations at all.
    for (const auto& o : stored()) EXPECT_EQ(o.category.rfind("process_", 0), std::string::npos) << o.category;
    auto after = monitor.status();
    EXPECT_FALSE(after.running);
    EXPECT_TRUE(after.watched_folders.empty());
    EXPECT_TRUE(after.errors.empty()) << after.errors.front();
}

TEST_F(MonitorRun, ElevenRemovalsGiveTheMassDeletionRisk) {
    const auto folder = dir.path() / "protected";
    fs::create_directories(folder);
    for (int i = 0; i < 11; ++i) write_file(folder / ("f" + std::to_string(i)), "x");
    set_folders({folder.string()});
    set_names({});
    Monitor monitor;
    ASSERT_TRUE(monitor.start(store).has_value());
    ASSERT_TRUE(eventually([&] { return !monitor.status().watched_folders.empty(); }));
    for (int i = 0; i < 11; ++i) fs::remove(folder / ("f" + std::to_string(i)));
    auto eleventh = wait_for([&](const Observation& o) {
        return o.category == "file_removed" && o.explanation.find(" 11 distinct paths") != std::string::npos;
    });
    ASSERT_TRUE(eleventh.has_value());
    EXPECT_EQ(eleventh->risk, Risk::Dangerous);
    EXPECT_EQ(
        eleventh->explanation,
        file_text(11, "Resource is inside a user-protected folder. Mass file deletion threshold reached (10 files)."));
}

TEST_F(MonitorRun, FolderEntriesAreResolvedWatchedOnceAndMissingOnesReported) {
    const auto real = dir.path() / "real";
    fs::create_directories(real);
    const auto link = dir.path() / "link";
    fs::create_directory_symlink(real, link);
    const auto missing = dir.path() / "missing";
    set_folders({real.string(), link.string(), missing.string()});
    set_names({});
    Monitor monitor;
    ASSERT_TRUE(monitor.start(store).has_value());
    ASSERT_TRUE(eventually([&] { return !monitor.status().watched_folders.empty(); }));
    auto status = monitor.status();
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.watched_folders, std::vector<std::string>{real.string()});
    EXPECT_EQ(status.errors, std::vector<std::string>{"Folder is missing or inaccessible: " + missing.string()});

    // A change reached through the link is observed once, under the real path.
    write_file(link / "a.txt", "x");
    ASSERT_TRUE(wait_for([&](const Observation& o) { return o.resource == (real / "a.txt").string(); }).has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int count = 0;
    for (const auto& o : stored()) count += o.category == "file_created";
    EXPECT_EQ(count, 1);
}

TEST_F(MonitorRun, TheDatabaseDirectoryInsideAProtectedFolderIsNeverObserved) {
    // The database opened by its real path, and through a symbolic link to its directory.
    for (bool through_link : {false, true}) {
        SCOPED_TRACE(through_link ? "through a link" : "direct");
        const auto folder = dir.path() / (through_link ? "protected-2" : "protected-1");
        fs::create_directories(folder / "data");
        auto opened_at = folder / "data";
        if (through_link) {
            opened_at = dir.path() / "data-link";
            fs::create_directory_symlink(folder / "data", opened_at);
        }
        open_store(opened_at / "protection.db");
        set_folders({folder.string()});
        set_names({});
        Monitor monitor;
        ASSERT_TRUE(monitor.start(store).has_value());
        ASSERT_TRUE(eventually([&] { return !monitor.status().watched_folders.empty(); }));
        for (int i = 0; i < 5; ++i) {
            write_file(folder / ("n" + std::to_string(i)), "x");  // each batch is a database write
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        ASSERT_TRUE(wait_for([&](const Observation& o) { return o.resource == (folder / "n4").string(); }).has_value());
        ASSERT_TRUE(monitor.stop().has_value());
        const std::string data = (folder / "data").string();
        for (const auto& o : stored()) EXPECT_NE(o.resource.rfind(data, 0), 0u) << o.resource;
    }
}

TEST_F(MonitorRun, AWatchedFolderRemovedIsReportedAndMonitoringGoesOn) {
    const auto folder = dir.path() / "gone";
    const auto other = dir.path() / "kept";
    fs::create_directories(folder / "sub");
    fs::create_directories(other);
    set_folders({folder.string(), other.string()});
    set_names({});
    Monitor monitor;
    ASSERT_TRUE(monitor.start(store).has_value());
    ASSERT_TRUE(eventually([&] { return monitor.status().watched_folders.size() == 2; }));
    fs::remove_all(folder);
    EXPECT_TRUE(eventually([&] {
        return contains(monitor.status().errors, "Folder watcher error: " + folder.string() + " was removed or moved");
    }));
    write_file(other / "still.txt", "x");
    EXPECT_TRUE(
        wait_for([&](const Observation& o) { return o.resource == (other / "still.txt").string(); }).has_value());
    EXPECT_TRUE(monitor.status().running);
}

TEST_F(MonitorRun, TheWatchLimitIsReportedAndMonitoringGoesOn) {
    const auto folder = dir.path() / "tree";
    for (int i = 0; i < 12; ++i) fs::create_directories(folder / ("d" + std::to_string(i)));
    set_folders({folder.string()});
    set_names({});
    store.reset();  // the child opens its own connection
    const auto file = dir.path() / "data" / "protection.db";
    // A private user namespace lowers its own watch limit to 5 without touching the machine's.
    int status = korvane::testing::run_in_child([&] {
        if (!korvane::testing::enter_user_namespace() || !korvane::testing::set_watch_limit(5)) return 77;
        auto opened = Store::open(file);
        if (!opened) return 3;
        auto shared = std::make_shared<Guarded<Store>>(std::move(*opened));
        Monitor monitor;
        if (!monitor.start(shared)) return 4;
        bool reported = eventually([&] {
            auto s = monitor.status();
            return contains(s.errors, "Folder watcher error: 8 folders beneath " + folder.string()) &&
                   contains(s.errors, "fs.inotify.max_user_watches");
        });
        if (!reported) return 5;
        auto s = monitor.status();
        if (!s.running || s.watched_folders != std::vector<std::string>{folder.string()}) return 6;
        return monitor.stop() ? 0 : 7;
    });
    if (status == 77) GTEST_SKIP() << "user namespaces are not available";
    EXPECT_EQ(status, 0);
}

TEST_F(MonitorRun, StartStopAndTheCommands) {
    set_folders({(dir.path() / "absent").string()});
    set_names({"codex"});
    Monitor monitor;
    EXPECT_TRUE(monitor.stop().has_value());  // idle: succeeds
    EXPECT_EQ(monitor.status(), MonitorStatus{});

    ASSERT_TRUE(set_monitoring(monitor, store, true).has_value());
    EXPECT_EQ(error_of(set_monitoring(monitor, store, true)), "Monitoring is already running.");
    EXPECT_EQ(error_of(save_monitoring_config(monitor, store, MonitoringConfig{{"claude"}})),
              "Stop monitoring before editing process names.");
    {
        auto locked = store->lock();
        EXPECT_EQ(monitoring_config(**locked)->agent_names, std::vector<std::string>{"codex"});
    }
    EXPECT_TRUE(eventually([&] { return monitor.status().last_scan.has_value(); }));

    ASSERT_TRUE(set_monitoring(monitor, store, false).has_value());
    auto stopped = monitor.status();
    EXPECT_FALSE(stopped.running);
    EXPECT_EQ(stopped.errors.size(), 1u);  // kept after stop
    EXPECT_TRUE(stopped.last_scan.has_value());

    EXPECT_TRUE(save_monitoring_config(monitor, store, MonitoringConfig{{"claude"}}).has_value());
    EXPECT_EQ(error_of(save_monitoring_config(monitor, store, MonitoringConfig{{"a/b"}})),
              "Use unique executable basenames, such as codex or codex.exe.");

    // A new start resets errors and lastScan.
    set_folders({});
    ASSERT_TRUE(monitor.start(store).has_value());
    auto fresh = monitor.status();
    EXPECT_TRUE(fresh.errors.empty());
    ASSERT_TRUE(monitor.stop().has_value());

    store->poison();
    EXPECT_EQ(error_of(monitor.start(store)), "Storage unavailable.");
    EXPECT_EQ(error_of(save_monitoring_config(monitor, store, MonitoringConfig{{"claude"}})),
              "Local storage unavailable.");
}

TEST_F(MonitorRun, ErrorsKeepTwentyDistinctMessages) {
    Guarded<MonitorStatus> status;
    add_error(status, "same");
    add_error(status, "same");
    EXPECT_EQ(status.lock().value()->errors, std::vector<std::string>{"same"});
    for (int i = 1; i <= 20; ++i) add_error(status, "e" + std::to_string(i));
    auto errors = status.lock().value()->errors;
    ASSERT_EQ(errors.size(), 20u);
    EXPECT_EQ(errors.front(), "e1");
    EXPECT_EQ(errors.back(), "e20");
    status.poison();
    add_error(status, "discarded");  // a broken lock drops the message quietly
}

TEST_F(MonitorRun, ADeadWorkerIsReportedAndReaped) {
    set_folders({});
    Monitor monitor([](RunArguments) { throw std::runtime_error("worker broke"); });
    ASSERT_TRUE(monitor.start(store).has_value());
    ASSERT_TRUE(eventually([&] { return !monitor.status().running; }));
    auto status = monitor.status();
    EXPECT_EQ(status.errors, std::vector<std::string>{"Monitor worker stopped unexpectedly. Restart monitoring."});
    EXPECT_TRUE(MonitorTestAccess::status(monitor)->lock().value()->running);  // the record is not changed
    EXPECT_EQ(monitor.status(), status);                                       // recomputed each time

    ASSERT_TRUE(monitor.start(store).has_value());  // reaps the dead worker and starts anew
    ASSERT_TRUE(eventually([&] { return !monitor.status().running; }));
    EXPECT_EQ(error_of(monitor.stop()), "Monitor worker failed.");
    EXPECT_FALSE(monitor.status().running);
    EXPECT_TRUE(monitor.stop().has_value());

    // A start that reaps a dead worker and is then refused leaves the monitor reported idle.
    ASSERT_TRUE(monitor.start(store).has_value());
    ASSERT_TRUE(eventually([&] { return !monitor.status().running; }));
    store->poison();
    EXPECT_EQ(error_of(monitor.start(store)), "Storage unavailable.");
    auto refused = monitor.status();
    EXPECT_FALSE(refused.running);
    EXPECT_TRUE(refused.errors.empty());  // nothing is dead any more, so nothing to correct
}

TEST_F(MonitorRun, BrokenLocksGiveTheirSentences) {
    set_folders({});
    {
        Monitor monitor;
        MonitorTestAccess::status(monitor)->poison();
        EXPECT_EQ(error_of(monitor.start(store)), "Monitor unavailable.");
        MonitorStatus unavailable = monitor.status();
        EXPECT_FALSE(unavailable.supported);
        EXPECT_FALSE(unavailable.running);
        EXPECT_EQ(error_of(monitor.stop()), "Monitor unavailable.");
    }
    {
        Monitor monitor;
        ASSERT_TRUE(monitor.start(store).has_value());
        MonitorTestAccess::poison_slot(monitor);
        EXPECT_EQ(error_of(monitor.start(store)), "Monitor unavailable.");
        // A broken slot counts as a finished worker.
        EXPECT_FALSE(monitor.status().running);
        EXPECT_EQ(error_of(monitor.stop()), "Monitor unavailable.");
        // The monitor's end still stops and joins the worker behind the broken slot.
    }
}

}  // namespace
}  // namespace korvane::monitor
