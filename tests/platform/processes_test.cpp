// Process snapshots against the real /proc: helper processes started under chosen names.
#include "platform/processes.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "core/utf8.hpp"
#include "platform/test_support.hpp"

namespace korvane::platform {
namespace {

using korvane::testing::ChildProcess;
using korvane::testing::TempDir;
namespace fs = std::filesystem;

const ProcessInfo* find(const ProcessSnapshot& snapshot, pid_t pid) {
    for (const auto& p : snapshot.processes())
        if (p.pid == static_cast<std::uint32_t>(pid)) return &p;
    return nullptr;
}

TEST(ProcessSnapshot, ReportsNamePathAndStartTimeAndDropsEndedProcesses) {
    TempDir dir;
    // Longer than the kernel's 15-byte name: reported as the executable's full file name.
    const fs::path exe = dir.path() / "korvane-helper-long-name";
    fs::copy_file("/usr/bin/sleep", exe);
    const auto before = static_cast<std::uint64_t>(std::time(nullptr));
    ChildProcess child(exe.string(), {"30", "0.0424242"});
    ASSERT_TRUE(korvane::testing::wait_for_exec(child.pid(), "korvane-helper-long-name"));

    ProcessSnapshot snapshot;
    ASSERT_TRUE(snapshot.refresh().has_value());
    const ProcessInfo* info = find(snapshot, child.pid());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->name, "korvane-helper-long-name");
    EXPECT_EQ(info->executable, exe.string());
    // Boot time and tick rounding make the start time coarse: allow a couple of seconds.
    EXPECT_GE(info->started_at + 2, before);
    EXPECT_LE(info->started_at, static_cast<std::uint64_t>(std::time(nullptr)) + 1);
    EXPECT_TRUE(std::is_sorted(snapshot.processes().begin(), snapshot.processes().end(),
                               [](const auto& a, const auto& b) { return a.pid < b.pid; }));
    // Nothing of the command line is collected.
    for (const auto& p : snapshot.processes()) {
        EXPECT_EQ(p.name.find("0.0424242"), std::string::npos);
        EXPECT_EQ(p.executable.value_or("").find("0.0424242"), std::string::npos);
    }

    child.end();
    ASSERT_TRUE(snapshot.refresh().has_value());
    EXPECT_EQ(find(snapshot, child.pid()), nullptr);
}

TEST(ProcessSnapshot, NamesTableOfLinksShortNamesAndBadBytes) {
    TempDir dir;
    struct Case {
        std::string file_name;
        bool link;  // a symbolic link to sleep rather than a copy
        std::string expected_name;
    };
    const std::vector<Case> cases = {
        // Through a link the system names the process after the link; the path is the target's.
        {"kv-linked", true, "kv-linked"},
        // 15 bytes exactly: the system's name is whole.
        {"kv-fifteen-byte", false, "kv-fifteen-byte"},
        // Bytes that are not UTF-8 are replaced.
        {std::string("kv-\xff\xfe-bad"), false, "kv-\xEF\xBF\xBD\xEF\xBF\xBD-bad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected_name);
        const fs::path exe = dir.path() / c.file_name;
        if (c.link)
            fs::create_symlink("/usr/bin/sleep", exe);
        else
            fs::copy_file("/usr/bin/sleep", exe);
        ChildProcess child(exe.string(), {"30"});
        ASSERT_TRUE(korvane::testing::wait_for_exec(child.pid(), c.file_name));
        ProcessSnapshot snapshot;
        ASSERT_TRUE(snapshot.refresh().has_value());
        const ProcessInfo* info = find(snapshot, child.pid());
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->name, c.expected_name);
        EXPECT_EQ(info->executable, c.link ? std::string("/usr/bin/sleep") : korvane::valid_utf8(exe.string()));
    }
}

TEST(ProcessSnapshot, AnExecInPlaceIsSeenAsTheNewImage) {
    // Same pid and start time, new program: the name and the executable path are read again.
    TempDir dir;
    const fs::path exe = dir.path() / "kv-exec-target";
    fs::copy_file("/usr/bin/sleep", exe);
    ChildProcess shell("/bin/sh", {"-c", "read line < /dev/null; sleep 0.5; exec " + exe.string() + " 30"});
    ProcessSnapshot snapshot;
    ASSERT_TRUE(snapshot.refresh().has_value());
    const ProcessInfo* before = find(snapshot, shell.pid());
    ASSERT_NE(before, nullptr);
    const auto started = before->started_at;
    ASSERT_TRUE(korvane::testing::wait_for_exec(shell.pid(), "kv-exec-target"));
    ASSERT_TRUE(snapshot.refresh().has_value());
    const ProcessInfo* after = find(snapshot, shell.pid());
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->name, "kv-exec-target");
    EXPECT_EQ(after->executable, exe.string());
    EXPECT_EQ(after->started_at, started);
}

TEST(ProcessSnapshot, AnExecutablePathNotReadableAtFirstIsReadOnceItIs) {
    // In a private user namespace a process that is not dumpable hides its executable path;
    // when it becomes dumpable again, the next refresh fills the path in.
    int status = korvane::testing::run_in_child([] {
        if (!korvane::testing::enter_user_namespace()) return 77;
        const std::string own_exe = fs::read_symlink("/proc/self/exe").string();
        int to_target[2], from_target[2];
        if (::pipe(to_target) != 0 || ::pipe(from_target) != 0) return 3;
        pid_t target = ::fork();
        if (target == 0) {
            char c = 0;
            ::prctl(PR_SET_DUMPABLE, 0);
            if (::write(from_target[1], "h", 1) != 1 || ::read(to_target[0], &c, 1) != 1) ::_exit(1);
            ::prctl(PR_SET_DUMPABLE, 1);
            if (::write(from_target[1], "s", 1) != 1) ::_exit(1);
            (void)::read(to_target[0], &c, 1);
            ::_exit(0);
        }
        char c = 0;
        if (target < 0 || ::read(from_target[0], &c, 1) != 1) return 3;
        ProcessSnapshot snapshot;
        if (!snapshot.refresh()) return 6;
        const ProcessInfo* hidden = find(snapshot, target);
        if (!hidden) return 4;
        if (hidden->executable) return 77;  // the path is readable anyway: nothing to show here
        if (::write(to_target[1], "x", 1) != 1 || ::read(from_target[0], &c, 1) != 1) return 3;
        if (!snapshot.refresh()) return 6;
        const ProcessInfo* shown = find(snapshot, target);
        int code = shown && shown->executable == own_exe ? 0 : 5;
        (void)::write(to_target[1], "x", 1);
        ::waitpid(target, nullptr, 0);
        return code;
    });
    if (status == 77) GTEST_SKIP() << "a hidden executable path cannot be arranged here";
    EXPECT_EQ(status, 0);
}

TEST(ProcessSnapshot, ProcessesEndingDuringRefreshAreSkipped) {
    ProcessSnapshot snapshot;
    // Short-lived processes come and go while refreshing; every refresh stays consistent.
    std::vector<pid_t> pids;
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 5; ++i) {
            pid_t pid = ::fork();
            if (pid == 0) ::_exit(0);
            pids.push_back(pid);
        }
        ASSERT_TRUE(snapshot.refresh().has_value());
        for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
        pids.clear();
        EXPECT_NE(find(snapshot, ::getpid()), nullptr);
    }
    auto listed = list_process_names();
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(),
                            [](const auto& p) { return p.first == static_cast<std::uint32_t>(::getpid()); }));
}

TEST(ProcessSnapshot, AProcessListThatCannotBeReadFailsTheRefreshAndKeepsTheLastList) {
    // /proc covered inside a private mount namespace of a child.
    int status = korvane::testing::run_in_child([] {
        if (!korvane::testing::enter_mount_namespace()) return 77;
        ProcessSnapshot snapshot;
        if (!snapshot.refresh() || !find(snapshot, ::getpid())) return 3;
        const std::size_t listed = snapshot.processes().size();

        // An empty /proc is not this system's process list.
        if (!korvane::testing::cover_proc()) return 77;
        auto empty = snapshot.refresh();
        if (empty || empty.error() != "/proc does not list the processes of this system") return 4;
        if (snapshot.processes().size() != listed || !find(snapshot, ::getpid())) return 5;

        // A /proc this user may not read (only where the child can become an unprivileged user).
        if (!korvane::testing::uncover_proc() || !korvane::testing::cover_proc("mode=0700")) return 6;
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 0;
        auto denied = snapshot.refresh();
        if (denied || denied.error() != "/proc cannot be read: Permission denied") return 7;
        return snapshot.processes().size() == listed ? 0 : 8;
    });
    if (status == 77) GTEST_SKIP() << "a private mount namespace is not available";
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace korvane::platform
