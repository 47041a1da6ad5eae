// The inotify watcher on real folders: kinds, new directories, overflow, failures.
#include "platform/file_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/test_support.hpp"
#include "result_check.hpp"

namespace korvane::platform {
namespace {

using korvane::testing::eventually;
using korvane::testing::TempDir;
using korvane::testing::write_file;
namespace fs = std::filesystem;

// Collects what the watcher reports; optionally holds the watcher's thread at a gate.
struct Collector {
    std::mutex mutex;
    std::vector<FileEvent> events;
    std::vector<std::string> errors;
    std::mutex gate;

    FileWatchHandler handler() {
        return [this](FileWatchItem&& item) {
            std::lock_guard hold(gate);
            std::lock_guard lock(mutex);
            if (auto* e = std::get_if<FileEvent>(&item))
                events.push_back(std::move(*e));
            else
                errors.push_back(std::get<FileWatchError>(item).text);
        };
    }
    bool saw(FileEventKind kind, const std::string& path) {
        std::lock_guard lock(mutex);
        for (const auto& e : events)
            if (e.kind == kind && std::find(e.paths.begin(), e.paths.end(), path) != e.paths.end()) return true;
        return false;
    }
    bool error_containing(const std::string& text) {
        std::lock_guard lock(mutex);
        return std::any_of(errors.begin(), errors.end(),
                           [&](const auto& e) { return e.find(text) != std::string::npos; });
    }
    bool rescan() {
        std::lock_guard lock(mutex);
        return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.rescan; });
    }
};

TEST(FileWatcher, ReportsCreateModifyRemoveInNestedAndNewFolders) {
    TempDir dir;
    fs::create_directories(dir.path() / "a" / "b");
    Collector seen;
    auto watcher = create_file_watcher(seen.handler());
    ASSERT_TRUE(watcher.has_value()) << watcher.error();
    ASSERT_TRUE((*watcher)->watch(dir.str()).has_value());

    const auto nested = dir.path() / "a" / "b" / "deep.txt";
    write_file(nested, "one");
    EXPECT_TRUE(eventually([&] { return seen.saw(FileEventKind::Create, nested.string()); }));
    {
        std::ofstream out(nested, std::ios::app);
        out << "two";
    }
    EXPECT_TRUE(eventually([&] { return seen.saw(FileEventKind::Modify, nested.string()); }));
    fs::remove(nested);
    EXPECT_TRUE(eventually([&] { return seen.saw(FileEventKind::Remove, nested.string()); }));

    // A folder created later is watched too, and files made in it before its watch existed
    // are reported as created.
    const auto fresh = dir.path() / "later" / "x" / "y";
    fs::create_directories(fresh);
    write_file(fresh / "early.txt", "e");
    EXPECT_TRUE(eventually([&] { return seen.saw(FileEventKind::Create, (fresh / "early.txt").string()); }));
    write_file(fresh / "late.txt", "l");
    EXPECT_TRUE(eventually([&] { return seen.saw(FileEventKind::Create, (fresh / "late.txt").string()); }));

    // Renames: the old name is removed, the new one created.
    fs::rename(fresh / "late.txt", dir.path() / "moved.txt");
    EXPECT_TRUE(eventually([&] { return seen.saw(FileEventKind::Remove, (fresh / "late.txt").string()); }));
    EXPECT_TRUE(eventually([&] { return seen.saw(FileEventKind::Create, (dir.path() / "moved.txt").string()); }));

    std::lock_guard lock(seen.mutex);
    for (const auto& e : seen.events) EXPECT_LE(e.paths.size(), kMaxPathsPerEvent);
    EXPECT_TRUE(seen.errors.empty());
}

TEST(FileWatcher, MissingFolderFailsAndRemovedFolderIsReported) {
    TempDir dir;
    Collector seen;
    auto watcher = create_file_watcher(seen.handler());
    ASSERT_TRUE(watcher.has_value());
    auto missing = (*watcher)->watch((dir.path() / "absent").string());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(error_of(missing), "No such file or directory");

    const auto gone = dir.path() / "gone";
    fs::create_directories(gone / "inner");
    ASSERT_TRUE((*watcher)->watch(gone.string()).has_value());
    fs::remove_all(gone);
    EXPECT_TRUE(eventually([&] { return seen.error_containing(gone.string() + " was removed or moved"); }));
    // The watcher keeps working for other folders.
    const auto other = dir.path() / "other";
    fs::create_directories(other);
    ASSERT_TRUE((*watcher)->watch(other.string()).has_value());
    write_file(other / "f", "x");
    EXPECT_TRUE(eventually([&] { return seen.saw(FileEventKind::Create, (other / "f").string()); }));
}

TEST(FileWatcher, KernelQueueOverflowBecomesTheRescanFlag) {
    std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
    long limit = 0;
    limit_file >> limit;
    if (limit <= 0 || limit > 100000) GTEST_SKIP() << "kernel event queue limit is " << limit;

    TempDir dir;
    Collector seen;
    auto watcher = create_file_watcher(seen.handler());
    ASSERT_TRUE(watcher.has_value());
    ASSERT_TRUE((*watcher)->watch(dir.str()).has_value());
    {
        // Hold the reader thread inside the handler so the kernel queue fills up.
        std::unique_lock hold(seen.gate);
        write_file(dir.path() / "first", "x");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (long i = 0; i < limit + 100; ++i) {
            int fd = ::open((dir.path() / std::string("f").append(std::to_string(i))).c_str(),
                            O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ::close(fd);
        }
    }
    EXPECT_TRUE(eventually([&] { return seen.rescan(); }));
}

TEST(FileWatcher, WatchLimitIsReportedAsAnError) {
    TempDir dir;
    for (int i = 0; i < 12; ++i)
        fs::create_directories(dir.path() / "tree" / std::string("d").append(std::to_string(i)));
    fs::create_directories(dir.path() / "other");
    const std::string root = (dir.path() / "tree").string();
    const std::string other = (dir.path() / "other").string();
    // In a private user namespace the per-namespace watch limit can be lowered to 5
    // without affecting the machine.
    int status = korvane::testing::run_in_child([&] {
        if (!korvane::testing::enter_user_namespace() || !korvane::testing::set_watch_limit(5)) return 77;
        Collector seen;
        auto watcher = create_file_watcher(seen.handler());
        if (!watcher) return 3;
        if (!(*watcher)->watch(root)) return 4;  // the folder itself is watched
        if (!seen.error_containing("folders beneath " + root + " are not watched")) return 5;
        if (!seen.error_containing("fs.inotify.max_user_watches")) return 6;
        // A second folder cannot be watched at all: the failure says why.
        auto second = (*watcher)->watch(other);
        if (second || second.error().find("limit on watched folders") == std::string::npos) return 7;
        return 0;
    });
    if (status == 77) GTEST_SKIP() << "user namespaces are not available";
    EXPECT_EQ(status, 0);
}

TEST(FileWatcher, PermissionDeniedSubtreeIsReportedAndTheRestWatched) {
    // The tests run as root, which reads every folder; the check runs in a child that has
    // become an unprivileged user.
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(dir.path() / "open");
    fs::create_directories(dir.path() / "closed" / "inner");
    fs::permissions(dir.path() / "closed", fs::perms::owner_all);
    const std::string root = dir.str();
    int status = korvane::testing::run_in_child([&] {
        if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 77;
        Collector seen;
        auto watcher = create_file_watcher(seen.handler());
        if (!watcher) return 3;
        if (!(*watcher)->watch(root)) return 4;
        if (!seen.error_containing(root + "/closed is not watched: Permission denied.")) return 5;
        return 0;
    });
    if (status == 77) GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace korvane::platform
