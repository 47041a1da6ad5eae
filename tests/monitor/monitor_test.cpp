// The monitor end to end: real processes in /proc, real folders under inotify, a real database.
#include "monitor/monitor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <future>

#include "core/utf8.hpp"
#include "monitor/commands.hpp"
#include "monitor/monitor_fixture.hpp"
#include "result_check.hpp"

namespace korvane::monitor {

// Gives the tests the monitor's worker slot, so they can poison it, and its status handle, so they
// can read the stored record instead of the value monitor.status() works out.
struct MonitorTestAccess {
    static void poison_slot(Monitor& m) { m.worker_.poison(); }
    static SharedStatus status(Monitor& m) { return m.status_; }
};

namespace {

namespace fs = std::filesystem;
using korvane::testing::ChildProcess;
using korvane::testing::eventually;
using korvane::testing::inotify_watches;
using korvane::testing::run_in_child;
using korvane::testing::write_file;

// Three scans at one every 2 s take 6 s; the extra second is slack.
constexpr auto kThreeScans = std::chrono::seconds(7);  // scans run every 2 s

// The fixed explanation that every process_seen observation carries, whatever the process.
const std::string kSeenText =
    "Process name matches a configured agent candidate. Name matching is not verified agent identity. No action was "
    "blocked.";

// Builds the expected explanation of a file observation. For example, file_text(1, "Resource is
// inside a user-protected folder.") gives the fixed prefix, then "1 distinct paths of this
// operation type in the last 10 seconds (bounded window).", then the reason, then "Nothing was
// prevented.".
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
    // The candidate list names the first helper in upper case, so a match here shows that name
    // matching ignores case. The second candidate adds ".exe", so the bare helper name must not
    // match it.
    set_names({"KVC" + suffix, other + ".exe"});
    fs::create_symlink("/usr/bin/sleep", dir.path() / name);
    fs::create_symlink("/usr/bin/sleep", dir.path() / other);
    ChildProcess candidate((dir.path() / name).string(), {"30"});
    ChildProcess unmatched((dir.path() / other).string(), {"30"});
    // Waits until each child shows its link name before the monitor starts, so the first scan sees
    // the final names.
    ASSERT_TRUE(korvane::testing::wait_for_exec(candidate.pid(), name));
    ASSERT_TRUE(korvane::testing::wait_for_exec(unmatched.pid(), other));

    Monitor monitor;
    ASSERT_TRUE(monitor.start(store).has_value());
    // Stored actors keep the pid as std::uint32_t; the cast makes the comparisons below like for
    // like.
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
    // The status lists the same actor, name and pid, that the stored observation carries.
    EXPECT_EQ(status.processes[0], *seen->actor);
    EXPECT_TRUE(status.last_scan.has_value());

    // The worker thread carries its name.
    bool named = false;
    // Reads the comm name of every thread of this test process; one of them has to be the
    // monitor's worker.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        named = named || comm == "korvane-monitor";
    }
    EXPECT_TRUE(named);

    // Ending the candidate makes it absent from the next snapshot, and that absence is what
    // produces process_exited.
    candidate.end();
    auto exited = wait_for(
        [&](const Observation& o) { return o.category == "process_exited" && o.actor && o.actor->pid == pid; });
    ASSERT_TRUE(exited.has_value());
    // One exit, however many scans follow.
    for (int scans = 0; scans < 2; ++scans) {
        auto before = monitor.status().last_scan;
        ASSERT_TRUE(eventually([&] { return monitor.status().last_scan != before; }, kThreeScans));
    }
    int exits = 0;
    // The bool from the match adds as 0 or 1.
    for (const auto& o : stored()) exits += o.category == "process_exited" && o.actor && o.actor->pid == pid;
    EXPECT_EQ(exits, 1);
    // The exit keeps the process name as its resource, unlike process_seen, which uses the
    // executable path.
    EXPECT_EQ(exited->resource, name);
    EXPECT_EQ(exited->risk, Risk::Safe);
    EXPECT_EQ(exited->explanation,
              "Previously observed candidate is absent from the process snapshot. Short-lived processes can be missed "
              "between scans.");
    EXPECT_TRUE(eventually([&] { return monitor.status().processes.empty(); }));
    // The unmatched helper must never appear as an actor, seen or exited.
    for (const auto& o : stored()) EXPECT_FALSE(o.actor && o.actor->pid == static_cast<std::uint32_t>(unmatched.pid()));
    ASSERT_TRUE(monitor.stop().has_value());
}

TEST_F(MonitorRun, FileChangesInProtectedFoldersAreScoredAndExplained) {
    const auto folder = dir.path() / "protected";
    fs::create_directories(folder);
    const auto settled = folder / "settled.txt";
    write_file(settled, "s");
    set_folders({folder.string()});
    set_names({});
    Monitor monitor;
    ASSERT_TRUE(monitor.start(store).has_value());
    // Writing before the folder shows as watched could miss the creation, so the test waits for it
    // first.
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
    // The first event under this path gives a count of 1, and the protected-folder reason is
    // enough for Dangerous.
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

    // Permission changes are changes: of a file, and of the protected folder itself.
    fs::permissions(settled, fs::perms::owner_read);
    auto chmodded =
        wait_for([&](const Observation& o) { return o.category == "file_changed" && o.resource == settled.string(); });
    ASSERT_TRUE(chmodded.has_value());
    EXPECT_EQ(chmodded->risk, Risk::Dangerous);
    // Changing the mode of the watched folder itself is reported with the folder as the resource.
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_TRUE(wait_for([&](const Observation& o) {
                    return o.category == "file_changed" && o.resource == folder.string();
                }).has_value());

    // A name that is not UTF-8 arrives with the bad byte replaced.
    write_file(folder / "bad-\xff.txt", "x");
    // The stored resource has the byte 0xFF replaced by U+FFFD.
    const std::string replaced = (folder / "bad-\xEF\xBF\xBD.txt").string();
    EXPECT_TRUE(wait_for([&](const Observation& o) { return o.resource == replaced; }).has_value());

    ASSERT_TRUE(monitor.stop().has_value());
    // No candidate names: no process observations at all.
    for (const auto& o : stored()) EXPECT_EQ(o.category.rfind("process_", 0), std::string::npos) << o.category;
    // After stop() the status says not running and lists no folders, and the error list stays
    // empty.
    auto after = monitor.status();
    EXPECT_FALSE(after.running);
    EXPECT_TRUE(after.watched_folders.empty());
    EXPECT_TRUE(after.errors.empty()) << after.errors.front();
}

TEST_F(MonitorRun, ElevenRemovalsGiveTheMassDeletionRisk) {
    // Plain names, and names that differ only in bytes that are not UTF-8 (alike as text).
    const std::vector<std::pair<const char*, std::function<std::string(int)>>> cases = {
        {"plain names", [](int i) { return std::string("f").append(std::to_string(i)); }},
        {"names that are not UTF-8", [](int i) { return std::string("f") + static_cast<char>(0x80 + i); }},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const auto& [what, name] = cases[c];
        SCOPED_TRACE(what);
        const auto folder = dir.path() / (std::string("protected-").append(std::to_string(c)));
        fs::create_directories(folder);
        // The files exist before monitoring starts, so their creation is never observed and only
        // the eleven removals count.
        for (int i = 0; i < 11; ++i) write_file(folder / name(i), "x");
        set_folders({folder.string()});
        set_names({});
        Monitor monitor;
        ASSERT_TRUE(monitor.start(store).has_value());
        ASSERT_TRUE(eventually([&] { return !monitor.status().watched_folders.empty(); }));
        // The eleven removals come back to back, well inside the 10 s window, so the eleventh sees
        // 11 distinct paths and passes the threshold of 10.
        for (int i = 0; i < 11; ++i) fs::remove(folder / name(i));
        auto eleventh = wait_for([&](const Observation& o) {
            return o.category == "file_removed" && o.resource.rfind(folder.string(), 0) == 0 &&
                   o.explanation.find(" 11 distinct paths") != std::string::npos;
        });
        ASSERT_TRUE(eleventh.has_value());
        // In the second case every name has one invalid byte, so all eleven stored resources
        // repair to the same text. Reaching 11 distinct paths there shows that the window counts
        // the raw paths, not the repaired ones.
        EXPECT_EQ(eleventh->resource, valid_utf8((folder / name(10)).string()));
        EXPECT_EQ(eleventh->risk, Risk::Dangerous);
        EXPECT_EQ(eleventh->explanation,
                  file_text(11,
                            "Resource is inside a user-protected folder. Mass file deletion threshold reached (10 "
                            "files)."));
        ASSERT_TRUE(monitor.stop().has_value());
    }
}

TEST_F(MonitorRun, FolderEntriesAreResolvedWatchedOnceAndMissingOnesReported) {
    const auto real = dir.path() / "real";
    fs::create_directories(real);
    const auto link = dir.path() / "link";
    fs::create_directory_symlink(real, link);
    const auto missing = dir.path() / "missing";
    // Three entries: a folder, a link to that same folder, and a folder that does not exist yet.
    set_folders({real.string(), link.string(), missing.string()});
    set_names({});
    Monitor monitor;
    ASSERT_TRUE(monitor.start(store).has_value());
    ASSERT_TRUE(eventually([&] { return !monitor.status().watched_folders.empty(); }));
    auto status = monitor.status();
    EXPECT_TRUE(status.running);
    // The link resolves to the folder that is already listed, so only one watch is kept, under the
    // first entry.
    EXPECT_EQ(status.watched_folders, std::vector<std::string>{real.string()});
    EXPECT_EQ(status.errors, std::vector<std::string>{"Folder is missing or inaccessible: " + missing.string()});

    // A change reached through the link is observed once, under the real path.
    write_file(link / "a.txt", "x");
    ASSERT_TRUE(wait_for([&](const Observation& o) { return o.resource == (real / "a.txt").string(); }).has_value());
    // Gives a second notification time to arrive before the count, so a folder watched twice would
    // show up as two creations.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int count = 0;
    for (const auto& o : stored()) count += o.category == "file_created";
    EXPECT_EQ(count, 1);

    // The missing folder, once made, is watched from the next scan on and no longer reported.
    fs::create_directories(missing);
    // The missing folder is checked again at each scan, so it can take up to three scans to
    // appear. It appears after real, in the configured order.
    EXPECT_TRUE(eventually(
        [&] {
            return monitor.status().watched_folders == std::vector<std::string>{real.string(), missing.string()};
        },
        kThreeScans));
    EXPECT_TRUE(monitor.status().errors.empty());
    write_file(missing / "b.txt", "x");
    EXPECT_TRUE(wait_for([&](const Observation& o) { return o.resource == (missing / "b.txt").string(); }).has_value());
}

TEST_F(MonitorRun, AFolderConfiguredThroughALinkKeepsItsProtection) {
    const auto real = dir.path() / "real";
    fs::create_directories(real);
    const auto link = dir.path() / "link";
    fs::create_directory_symlink(real, link);
    set_folders({link.string()});
    set_names({});
    Monitor monitor;
    ASSERT_TRUE(monitor.start(store).has_value());
    // The status lists the folder as it was configured, through the link.
    ASSERT_TRUE(
        eventually([&] { return monitor.status().watched_folders == std::vector<std::string>{link.string()}; }));
    write_file(link / "a.txt", "x");
    // Observed under the resolved path, scored as inside the protected folder.
    auto created = wait_for([&](const Observation& o) { return o.resource == (real / "a.txt").string(); });
    ASSERT_TRUE(created.has_value());
    // The event arrives under the resolved path, yet it still counts as inside the protected
    // folder, so the protection check must compare resolved paths.
    EXPECT_EQ(created->risk, Risk::Dangerous);
    EXPECT_EQ(created->explanation, file_text(1, "Resource is inside a user-protected folder."));
}

TEST_F(MonitorRun, TheDatabaseDirectoryInsideAProtectedFolderIsNeverObserved) {
    // The database opened by its real path, through a symbolic link to its directory, and in a
    // directory whose name is not UTF-8 (a cut-off sequence: one replacement character per byte).
    struct Case {
        const char* what;
        std::string data;
        bool through_link;
    };
    const std::vector<Case> cases = {
        {"direct", "data", false}, {"through a link", "data", true}, {"name not UTF-8", "data-\xe2\x82", false}};
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const auto& [what, data_name, through_link] = cases[c];
        SCOPED_TRACE(what);
        const auto folder = dir.path() / (std::string("protected-").append(std::to_string(c)));
        fs::create_directories(folder / data_name);
        auto opened_at = folder / data_name;
        if (through_link) {
            opened_at = dir.path() / "data-link";
            // The store is then opened through the link, so the monitor has to resolve the link to
            // find the directory it must skip.
            fs::create_directory_symlink(folder / data_name, opened_at);
        }
        // Replaces the fixture's store with one whose database lives inside the protected folder
        // for this case.
        open_store(opened_at / "protection.db");
        set_folders({folder.string()});
        set_names({});
        Monitor monitor;
        ASSERT_TRUE(monitor.start(store).has_value());
        ASSERT_TRUE(eventually([&] { return !monitor.status().watched_folders.empty(); }));
        for (int i = 0; i < 5; ++i) {
            write_file(folder / (std::string("n").append(std::to_string(i))), "x");  // each batch is a database write
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        // Waiting for the last file makes sure every database write caused by the earlier batches
        // has had time to be observed if it were going to be.
        ASSERT_TRUE(wait_for([&](const Observation& o) { return o.resource == (folder / "n4").string(); }).has_value());
        ASSERT_TRUE(monitor.stop().has_value());
        // The prefix is repaired the same way stored resources are, so the check also covers the
        // name that is not UTF-8.
        const std::string data = valid_utf8((folder / data_name).string());
        // rfind(data, 0) returns 0 only when the resource starts with the database directory, so
        // no stored resource may lie under it.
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
    // Removing the whole tree, including the subfolder, should give one report naming the top
    // folder.
    fs::remove_all(folder);
    EXPECT_TRUE(eventually([&] {
        return contains(monitor.status().errors, "Folder watcher error: " + folder.string() + " was removed or moved");
    }));
    // No longer listed as watched.
    EXPECT_TRUE(
        eventually([&] { return monitor.status().watched_folders == std::vector<std::string>{other.string()}; }));
    write_file(other / "still.txt", "x");
    EXPECT_TRUE(
        wait_for([&](const Observation& o) { return o.resource == (other / "still.txt").string(); }).has_value());
    // Losing one folder does not stop the monitor; the other watch goes on reporting.
    EXPECT_TRUE(monitor.status().running);

    // Made again at the same path: watched again from the next scan on, in the configured order,
    // and the removal is no longer reported.
    fs::create_directories(folder);
    // When the folder is made again it is picked up at a later scan and listed in its configured
    // place, before the kept folder.
    EXPECT_TRUE(eventually(
        [&] {
            return monitor.status().watched_folders == std::vector<std::string>{folder.string(), other.string()};
        },
        kThreeScans));
    EXPECT_FALSE(contains(monitor.status().errors, "was removed or moved"));
    write_file(folder / "back.txt", "x");
    EXPECT_TRUE(
        wait_for([&](const Observation& o) { return o.resource == (folder / "back.txt").string(); }).has_value());
}

TEST_F(MonitorRun, TheWatchLimitIsReportedAndMonitoringGoesOn) {
    const auto folder = dir.path() / "tree";
    // The root plus twelve subfolders need more watches than the limit of 5 set in the child
    // below.
    for (int i = 0; i < 12; ++i) fs::create_directories(folder / (std::string("d").append(std::to_string(i))));
    set_folders({folder.string()});
    set_names({});
    store.reset();  // the child opens its own connection
    const auto file = dir.path() / "data" / "protection.db";
    // A private user namespace lowers its own watch limit to 5 without touching the machine's.
    int status = korvane::testing::run_in_child([&] {
        // Exit code 77 means this system has no user namespaces; the parent turns it into a skip.
        if (!korvane::testing::enter_user_namespace() || !korvane::testing::set_watch_limit(5)) return 77;
        auto opened = Store::open(file);
        if (!opened) return 3;
        auto shared = std::make_shared<Guarded<Store>>(std::move(*opened));
        Monitor monitor;
        if (!monitor.start(shared)) return 4;
        bool reported = eventually([&] {
            auto s = monitor.status();
            return contains(s.errors, "Folder watcher error: 10 folders beneath " + folder.string()) &&
                   contains(s.errors, "fs.inotify.max_user_watches");
        });
        if (!reported) return 5;
        auto s = monitor.status();
        // Running out of watches is reported but does not stop the monitor, and the root folder is
        // still listed as watched.
        if (!s.running || s.watched_folders != std::vector<std::string>{folder.string()}) return 6;
        // A folder made later that cannot be watched is reported too.
        fs::create_directory(folder / "later");
        if (!eventually([&] {
                return contains(monitor.status().errors, "Folder watcher error: New folders are not watched: ");
            }))
            return 7;
        return monitor.stop() ? 0 : 8;
    });
    if (status == 77) GTEST_SKIP() << "user namespaces are not available";
    EXPECT_EQ(status, 0);
}

TEST_F(MonitorRun, AnUnreadableProcessListIsAnErrorNotAnExit) {
    const std::string name = "kvp" + std::to_string(::getpid());
    fs::create_symlink("/usr/bin/sleep", dir.path() / name);
    set_folders({});
    set_names({name});
    store.reset();  // the child opens its own connection
    const auto file = dir.path() / "data" / "protection.db";
    const auto exe = (dir.path() / name).string();
    // /proc is covered, then uncovered, inside a private mount namespace of a child.
    int status = run_in_child([&] {
        if (!korvane::testing::enter_mount_namespace()) return 77;
        // The candidate is started inside the child, so it belongs to the same mount namespace
        // whose /proc is covered.
        ChildProcess candidate(exe, {"30"});
        if (!korvane::testing::wait_for_exec(candidate.pid(), name)) return 3;
        auto opened = Store::open(file);
        if (!opened) return 3;
        auto shared = std::make_shared<Guarded<Store>>(std::move(*opened));
        const auto pid = static_cast<std::uint32_t>(candidate.pid());
        // Counts the stored observations of this category for the candidate's pid, read through
        // the child's own store connection.
        auto count = [&](const char* category) {
            auto locked = shared->lock();
            auto list = observations(**locked);
            int n = 0;
            for (const auto& o : *list) n += o.category == category && o.actor && o.actor->pid == pid;
            return n;
        };
        Monitor monitor;
        if (!monitor.start(shared)) return 4;
        if (!eventually([&] { return count("process_seen") == 1; }, kThreeScans)) return 5;

        // Failing to cover /proc also means the namespace cannot be used, so it too is treated as
        // a skip.
        if (!korvane::testing::cover_proc()) return 77;
        if (!eventually(
                [&] {
                    return contains(monitor.status().errors,
                                    "Process list unavailable: /proc does not list the processes of this system");
                },
                kThreeScans))
            return 6;
        auto failed = monitor.status();
        if (!failed.processes.empty()) return 7;  // not known, rather than a stale or empty list

        // Readable again: the candidate is still the one seen before.
        if (!korvane::testing::uncover_proc()) return 8;
        // A scan after the failed one has to list the candidate again, which shows that scanning
        // resumed.
        if (!eventually(
                [&] {
                    auto s = monitor.status();
                    return s.last_scan != failed.last_scan && s.processes.size() == 1;
                },
                kThreeScans))
            return 9;
        if (!monitor.stop()) return 10;
        // The scan that failed must not have recorded an exit, and seeing the candidate again must
        // not add a second process_seen.
        return count("process_exited") == 0 && count("process_seen") == 1 ? 0 : 11;
    });
    if (status == 77) GTEST_SKIP() << "a private mount namespace is not available";
    EXPECT_EQ(status, 0);
}

TEST_F(MonitorRun, StoppingDuringTheSetUpWalkDoesNotHoldUpStatus) {
    // 200 × 100 leaf folders plus their 200 parents and the root make a walk long enough to stop
    // partway through.
    korvane::testing::TempDir fast(korvane::testing::fast_temp_base());
    const auto tree = fast.path() / "tree";
    for (int i = 0; i < 200; ++i)
        for (int j = 0; j < 100; ++j)
            fs::create_directories(tree / (std::string("d").append(std::to_string(i))) / std::to_string(j));
    set_folders({tree.string()});
    set_names({});

    {
        // The worker held before its set-up: stop() waits for it, and status() meanwhile answers.
        std::promise<void> entered, release;
        auto released = release.get_future().share();
        StopFlag flag;
        // The run function records the stop flag, signals that it was entered, and blocks until it
        // is released before doing the real run, so stop() begins while set-up has not started.
        Monitor monitor([&, released](RunArguments arguments) {
            flag = arguments.stop;
            entered.set_value();
            released.wait();
            run(std::move(arguments));
        });
        ASSERT_TRUE(monitor.start(store).has_value());
        entered.get_future().wait();
        bool stopped = false;
        std::thread stopper([&] { stopped = monitor.stop().has_value(); });
        // The stop flag is set, so stop() is now waiting for the held worker.
        EXPECT_TRUE(eventually([&] { return flag->load(); }));  // stop() has begun
        std::atomic<bool> answered{false};
        // status() is called on another thread while stop() waits; it has to return without
        // waiting for the worker.
        std::thread window([&] {
            (void)monitor.status();
            answered = true;
        });
        EXPECT_TRUE(eventually([&] { return answered.load(); }));
        release.set_value();  // the set-up sees the stop at once
        window.join();
        stopper.join();
        EXPECT_TRUE(stopped);
        EXPECT_FALSE(monitor.status().running);
        // Every inotify watch has been removed by the time the stopped monitor reports itself
        // idle.
        EXPECT_EQ(inotify_watches(), 0u);
    }
    {
        // The real walk of 20,000 folders, stopped once it has begun, with the window polling.
        Monitor monitor;
        ASSERT_TRUE(monitor.start(store).has_value());
        // At least one watch exists, so the walk has begun before stop() is called.
        ASSERT_TRUE(eventually([&] { return inotify_watches() > 0; }));
        std::atomic<bool> done{false};
        bool stopped = false;
        std::thread stopper([&] {
            stopped = monitor.stop().has_value();
            done = true;
        });
        // Polls status() every millisecond for the whole stop; each call must return while the
        // walk is being cut short.
        while (!done) {
            (void)monitor.status();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stopper.join();
        EXPECT_TRUE(stopped);
        auto after = monitor.status();
        EXPECT_FALSE(after.running);
        EXPECT_TRUE(after.watched_folders.empty());
        EXPECT_EQ(inotify_watches(), 0u);
    }
}

TEST_F(MonitorRun, StartStopAndTheCommands) {
    set_folders({(dir.path() / "absent").string()});
    set_names({"codex"});
    Monitor monitor;
    // Stopping a monitor that never started is not an error, and its status equals a
    // default-constructed one.
    EXPECT_TRUE(monitor.stop().has_value());  // idle: succeeds
    EXPECT_EQ(monitor.status(), MonitorStatus{});

    ASSERT_TRUE(set_monitoring(monitor, store, true).has_value());
    EXPECT_EQ(error_of(set_monitoring(monitor, store, true)), "Monitoring is already running.");
    // The names cannot be changed while monitoring runs, and the refused save leaves the stored
    // list as it was.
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
    // The one error comes from the absent folder and is still listed after the stop.
    EXPECT_EQ(stopped.errors.size(), 1u);  // kept after stop
    EXPECT_TRUE(stopped.last_scan.has_value());

    EXPECT_TRUE(save_monitoring_config(monitor, store, MonitoringConfig{{"claude"}}).has_value());
    // "a/b" is a path rather than a bare executable name, so the save is refused.
    EXPECT_EQ(error_of(save_monitoring_config(monitor, store, MonitoringConfig{{"a/b"}})),
              "Use unique executable basenames, such as codex or codex.exe.");

    // A new start resets errors and lastScan.
    set_folders({});
    ASSERT_TRUE(monitor.start(store).has_value());
    auto fresh = monitor.status();
    // start() clears the errors from the previous run.
    EXPECT_TRUE(fresh.errors.empty());
    ASSERT_TRUE(monitor.stop().has_value());

    store->poison();
    // With the store poisoned, start() and the names command report different sentences for the
    // same broken lock.
    EXPECT_EQ(error_of(monitor.start(store)), "Storage unavailable.");
    EXPECT_EQ(error_of(save_monitoring_config(monitor, store, MonitoringConfig{{"claude"}})),
              "Local storage unavailable.");
}

TEST_F(MonitorRun, ErrorsKeepTwentyDistinctMessages) {
    Guarded<MonitorStatus> status;
    // A repeated message is stored once.
    add_error(status, "same");
    add_error(status, "same");
    EXPECT_EQ(status.lock().value()->errors, std::vector<std::string>{"same"});
    // With "same" followed by e1 to e20 there are 21 distinct messages. Only 20 are kept, so the
    // oldest, "same", is dropped and e1 to e20 remain in order.
    for (int i = 1; i <= 20; ++i) add_error(status, std::string("e").append(std::to_string(i)));
    auto errors = status.lock().value()->errors;
    ASSERT_EQ(errors.size(), 20u);
    EXPECT_EQ(errors.front(), "e1");
    EXPECT_EQ(errors.back(), "e20");
    status.poison();
    add_error(status, "discarded");  // a broken lock drops the message quietly
}

TEST_F(MonitorRun, ADeadWorkerIsReportedAndReaped) {
    set_folders({});
    // A worker that throws at once, used to check how a dead worker is handled.
    Monitor monitor([](const RunArguments&) { throw std::runtime_error("worker broke"); });
    ASSERT_TRUE(monitor.start(store).has_value());
    ASSERT_TRUE(eventually([&] { return !monitor.status().running; }));
    auto status = monitor.status();
    EXPECT_EQ(status.errors, std::vector<std::string>{"Monitor worker stopped unexpectedly. Restart monitoring."});
    // The stored record still says running; status() reports the worker as not running by checking
    // whether it is still alive, not by reading the record.
    EXPECT_TRUE(MonitorTestAccess::status(monitor)->lock().value()->running);  // the record is not changed
    EXPECT_EQ(monitor.status(), status);                                       // recomputed each time

    ASSERT_TRUE(monitor.start(store).has_value());  // reaps the dead worker and starts anew
    ASSERT_TRUE(eventually([&] { return !monitor.status().running; }));
    // The first stop() after the worker died reports the failure. The next stop() finds nothing
    // running and succeeds.
    EXPECT_EQ(error_of(monitor.stop()), "Monitor worker failed.");
    EXPECT_FALSE(monitor.status().running);
    EXPECT_TRUE(monitor.stop().has_value());

    // A start that reaps a dead worker and is then refused leaves the monitor reported idle.
    ASSERT_TRUE(monitor.start(store).has_value());
    ASSERT_TRUE(eventually([&] { return !monitor.status().running; }));
    store->poison();
    // This start has to reap the dead worker before the store is checked, and the refusal leaves
    // the monitor idle with no error about a dead worker.
    EXPECT_EQ(error_of(monitor.start(store)), "Storage unavailable.");
    auto refused = monitor.status();
    EXPECT_FALSE(refused.running);
    EXPECT_TRUE(refused.errors.empty());  // nothing is dead any more, so nothing to correct
}

TEST_F(MonitorRun, BrokenLocksGiveTheirSentences) {
    set_folders({});
    {
        Monitor monitor;
        // A poisoned status lock makes start() and stop() answer "Monitor unavailable." and
        // status() report supported as false.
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
        // A poisoned worker slot is refused the same way, while status() treats it as not running.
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
