// The inotify watcher on real folders: kinds, new directories, overflow, failures.
#include "platform/file_watch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <fstream>

#include "platform/test_support.hpp"

namespace korvane::platform {
namespace {

using korvane::testing::eventually;
using korvane::testing::run_in_child;
using korvane::testing::TempDir;
using korvane::testing::write_file;
namespace fs = std::filesystem;

// A watcher and what has been taken from its queue so far; each question first takes what is
// queued now.
struct Collector {
    std::unique_ptr<FileWatcher> watcher;
    std::vector<FileEvent> events;
    std::vector<FileWatchError> errors;

    Collector() {
        auto created = create_file_watcher();
        if (auto* w = std::get_if<std::unique_ptr<FileWatcher>>(&created)) watcher = std::move(*w);
    }
    explicit operator bool() const { return watcher != nullptr; }
    FileWatcher* operator->() const { return watcher.get(); }

    void take() {
        while (auto item = watcher->next(std::chrono::milliseconds(0))) {
            if (auto* e = std::get_if<FileEvent>(&*item))
                events.push_back(std::move(*e));
            else
                errors.push_back(std::move(std::get<FileWatchError>(*item)));
        }
    }
    bool saw(FileEventKind kind, const std::string& path) {
        take();
        for (const auto& e : events)
            if (e.kind == kind && std::find(e.paths.begin(), e.paths.end(), path) != e.paths.end()) return true;
        return false;
    }
    // An error of `kind` for `path` (any path when empty) whose cause is `refusal`.
    bool error(FileWatchErrorKind kind, const std::string& path, WatchRefusal refusal = WatchRefusal::Other,
               std::size_t count = 1) {
        take();
        return std::any_of(errors.begin(), errors.end(), [&](const auto& e) {
            return e.kind == kind && (path.empty() || e.path == path) && e.cause.refusal == refusal && e.count == count;
        });
    }
    bool rescan() {
        take();
        return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.rescan; });
    }
};

TEST(FileWatcher, ReportsCreateModifyRemoveInNestedAndNewFolders) {
    TempDir dir;
    fs::create_directories(dir.path() / "a" / "b");
    const auto settled = dir.path() / "a" / "settled.txt";
    write_file(settled, "s");
    Collector seen;
    ASSERT_TRUE(seen);
    ASSERT_FALSE(seen->watch(dir.str()));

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

    // Permission changes are changes: of a file, of a folder beneath, of the watched folder itself.
    fs::permissions(settled, fs::perms::owner_read);
    EXPECT_TRUE(eventually([&] { return seen.saw(FileEventKind::Modify, settled.string()); }));
    fs::permissions(dir.path() / "a" / "b", fs::perms::owner_all);
    EXPECT_TRUE(eventually([&] { return seen.saw(FileEventKind::Modify, (dir.path() / "a" / "b").string()); }));
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_TRUE(eventually([&] { return seen.saw(FileEventKind::Modify, dir.str()); }));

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

    for (const auto& e : seen.events) EXPECT_LE(e.paths.size(), kMaxPathsPerEvent);
    EXPECT_TRUE(seen.errors.empty());
}

TEST(FileWatcher, MissingFolderFailsAndRemovedFolderIsReported) {
    TempDir dir;
    Collector seen;
    ASSERT_TRUE(seen);
    auto missing = seen->watch((dir.path() / "absent").string());
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->refusal, WatchRefusal::Other);
    EXPECT_EQ(missing->error, std::errc::no_such_file_or_directory);

    const auto gone = dir.path() / "gone";
    fs::create_directories(gone / "inner");
    ASSERT_FALSE(seen->watch(gone.string()));
    fs::remove_all(gone);
    // Once, for the folder as given, not for the folder beneath it.
    EXPECT_TRUE(eventually([&] { return seen.error(FileWatchErrorKind::RootLost, gone.string()); }));
    EXPECT_EQ(seen.errors.size(), 1u);
    // The watcher keeps working for other folders.
    const auto other = dir.path() / "other";
    fs::create_directories(other);
    ASSERT_FALSE(seen->watch(other.string()));
    write_file(other / "f", "x");
    EXPECT_TRUE(eventually([&] { return seen.saw(FileEventKind::Create, (other / "f").string()); }));
}

TEST(FileWatcher, KernelQueueOverflowBecomesTheRescanFlag) {
    std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
    long limit = 0;
    limit_file >> limit;
    if (limit <= 0 || limit > 100000) GTEST_SKIP() << "kernel event queue limit is " << limit;

    TempDir dir;
    // The watcher runs in a child that stops itself, reader thread and all, while the kernel
    // queue fills up; once continued it must report the overflow.
    const pid_t child = ::fork();
    if (child == 0) {
        Collector seen;
        if (!seen || seen->watch(dir.str())) ::_exit(3);
        ::raise(SIGSTOP);
        ::_exit(eventually([&] { return seen.rescan(); }) ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    for (long i = 0; i < limit + 100; ++i) {
        int fd = ::open((dir.path() / std::string("f").append(std::to_string(i))).c_str(),
                        O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ::close(fd);
    }
    ::kill(child, SIGCONT);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(FileWatcher, TheQueueKeepsItsCapacityAndCountsWhatItRefuses) {
    TempDir dir;
    Collector seen;
    ASSERT_TRUE(seen);
    ASSERT_FALSE(seen->watch(dir.str()));
    // Alternating creations and removals give one notification each; nobody takes them.
    constexpr std::size_t kPairs = 800;
    for (std::size_t i = 0; i < kPairs; ++i) {
        const auto path = dir.path() / (std::string("f").append(std::to_string(i)));
        ::close(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        ::unlink(path.c_str());
    }
    ASSERT_TRUE(eventually([&] { return seen->dropped() == 2 * kPairs - FileWatcher::kQueueCapacity; }))
        << seen->dropped();
    seen.take();
    EXPECT_EQ(seen.events.size(), FileWatcher::kQueueCapacity);
    // Taken items make room again.
    write_file(dir.path() / "after", "x");
    EXPECT_TRUE(eventually([&] { return seen.saw(FileEventKind::Create, (dir.path() / "after").string()); }));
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
        if (!seen) return 3;
        if (seen->watch(root)) return 4;  // the folder itself is watched
        // Three quarters of 5: three folders are watched, the other ten are reported as one, at once.
        seen.take();
        if (seen.errors.empty()) return 5;
        const auto& beneath = seen.errors.front();
        if (seen.errors.size() != 1 || beneath.kind != FileWatchErrorKind::NotWatched || beneath.root != root ||
            beneath.count != 10 || beneath.cause.refusal != WatchRefusal::OwnShare)
            return 6;
        // A second folder cannot be watched at all: the failure says why.
        auto second = seen->watch(other);
        if (!second || second->refusal != WatchRefusal::OwnShare) return 7;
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
        if (!seen) return 3;
        if (seen->watch(root)) return 4;
        if (!seen.error(FileWatchErrorKind::NotWatched, root + "/closed")) return 5;
        if (seen.errors.front().cause.error != std::errc::permission_denied || seen.errors.size() != 1) return 6;
        return 0;
    });
    if (status == 77) GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace korvane::platform

namespace korvane::platform {
namespace {

using korvane::testing::eventually;
using korvane::testing::run_in_child;
using korvane::testing::TempDir;
namespace fs = std::filesystem;

TEST(FileWatcher, AWalkEndsOnceCancelled) {
    TempDir dir;
    for (int i = 0; i < 20; ++i)
        for (int j = 0; j < 20; ++j)
            fs::create_directories(dir.path() / std::string("d").append(std::to_string(i)) / std::to_string(j));
    Collector seen;
    ASSERT_TRUE(seen);
    int asked = 0;
    ASSERT_FALSE(seen->watch(dir.str(), [&] { return ++asked > 100; }));
    // Asked before each folder: 100 folders of the 421 are watched, then the walk ended.
    EXPECT_EQ(asked, 101);
    EXPECT_EQ(korvane::testing::inotify_watches(), 100u);
}

// Each case runs in a child: 0 passed, 77 cannot be arranged here, anything else failed.
TEST(FileWatcher, NewFoldersThatCannotBeWatchedAreReported) {
    int skipped = 0;
    auto expect_passed = [&](const char* what, int status) {
        SCOPED_TRACE(what);
        if (status == 77)
            ++skipped;
        else
            EXPECT_EQ(status, 0);
    };

    {
        // The watcher keeps within three quarters of the limit (8 in a private user namespace):
        // the folders beyond are reported and other applications can still watch two folders.
        TempDir dir;
        for (int i = 0; i < 9; ++i) fs::create_directories(dir.path() / std::string("d").append(std::to_string(i)));
        const std::string root = dir.str();
        expect_passed("headroom", run_in_child([&] {
                          if (!korvane::testing::enter_user_namespace() || !korvane::testing::set_watch_limit(8))
                              return 77;
                          Collector seen;
                          if (!seen || seen->watch(root)) return 3;
                          if (!seen.error(FileWatchErrorKind::NotWatched, {}, WatchRefusal::OwnShare, 4)) return 4;
                          if (seen.errors.front().root != root) return 5;
                          int other = ::inotify_init1(IN_CLOEXEC);
                          if (other < 0) return 6;
                          for (int i = 0; i < 2; ++i) {
                              const std::string path = root + "/d" + std::to_string(i);
                              if (::inotify_add_watch(other, path.c_str(), IN_CREATE) < 0) return 7;
                          }
                          ::close(other);
                          // A new folder is beyond the watcher's share too.
                          fs::create_directory(root + "/later");
                          if (!eventually([&] {
                                  return seen.error(FileWatchErrorKind::NewNotWatched, root + "/later",
                                                    WatchRefusal::OwnShare);
                              }))
                              return 8;
                          return 0;
                      }));
    }
    {
        // Other applications hold the rest of the limit: the system refuses the new folder's watch.
        TempDir dir;
        fs::create_directories(dir.path() / "root");
        for (int i = 0; i < 7; ++i)
            fs::create_directories(dir.path() / std::string("elsewhere").append(std::to_string(i)));
        const std::string base = dir.str();
        expect_passed("system limit", run_in_child([&] {
                          if (!korvane::testing::enter_user_namespace() || !korvane::testing::set_watch_limit(8))
                              return 77;
                          Collector seen;
                          if (!seen || seen->watch(base + "/root")) return 3;
                          int other = ::inotify_init1(IN_CLOEXEC);
                          for (int i = 0; i < 7; ++i) {
                              const std::string path = base + "/elsewhere" + std::to_string(i);
                              if (::inotify_add_watch(other, path.c_str(), IN_CREATE) < 0) return 4;
                          }
                          fs::create_directory(base + "/root/new");
                          if (!eventually([&] {
                                  return seen.error(FileWatchErrorKind::NewNotWatched, base + "/root/new",
                                                    WatchRefusal::WatchLimit);
                              }))
                              return 5;
                          ::close(other);
                          return 0;
                      }));
    }
    {
        // A folder made unreadable to the user as it is created.
        TempDir dir;
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::create_directories(dir.path() / "open");
        fs::permissions(dir.path() / "open", fs::perms::all);
        const std::string root = (dir.path() / "open").string();
        expect_passed(
            "permission denied", run_in_child([&] {
                if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 77;
                Collector seen;
                if (!seen || seen->watch(root)) return 3;
                if (::mkdir((root + "/sealed").c_str(), 0) != 0) return 4;
                if (!eventually([&] { return seen.error(FileWatchErrorKind::NewNotWatched, root + "/sealed"); }))
                    return 5;
                if (seen.errors.front().cause.error != std::errc::permission_denied) return 6;
                return 0;
            }));
    }
    {
        // A new folder whose path passes 4096 bytes; each level is watched before the next is made.
        TempDir dir;
        const std::string root = dir.str();
        expect_passed(
            "path too long", run_in_child([&] {
                Collector seen;
                if (!seen || seen->watch(root)) return 3;
                const std::string name(250, 'n');
                std::vector<int> fds{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                int code = 0;
                std::size_t length = root.size();
                while (code == 0 && length < 4096) {
                    if (::mkdirat(fds.back(), name.c_str(), 0755) != 0) code = 4;
                    fds.push_back(::openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                    length += 1 + name.size();
                    const std::size_t levels = fds.size();  // the root and the levels made so far
                    if (length < 4096 && !eventually([&] { return korvane::testing::inotify_watches() == levels; }))
                        code = 5;
                }
                if (code == 0 && !eventually([&] {
                        seen.take();
                        return std::any_of(seen.errors.begin(), seen.errors.end(), [](const auto& e) {
                            return e.kind == FileWatchErrorKind::NewNotWatched &&
                                   e.cause.error == std::errc::filename_too_long;
                        });
                    }))
                    code = 6;
                // Removed level by level: the whole path is too long for the usual calls.
                for (std::size_t i = fds.size() - 1; i > 0; --i) {
                    ::close(fds[i]);
                    ::unlinkat(fds[i - 1], name.c_str(), AT_REMOVEDIR);
                }
                ::close(fds[0]);
                return code;
            }));
    }
    if (skipped == 4) GTEST_SKIP() << "none of the cases can be arranged here";
}

}  // namespace
}  // namespace korvane::platform
