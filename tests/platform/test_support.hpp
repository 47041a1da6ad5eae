// Helpers shared by the platform and monitor tests: temporary folders, helper processes
// started under a chosen name, and running a check in a forked child (for checks that change
// process-wide state such as credentials or namespaces). Header-only.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane::testing {

namespace fs = std::filesystem;

// A fresh directory under the system temporary folder (or under `base`), removed with its
// contents at the end.
class TempDir {
public:
    explicit TempDir(const fs::path& base = fs::temp_directory_path()) {
        std::string pattern = (base / "korvane-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = fs::canonical(pattern);
    }
    ~TempDir() {
        std::error_code ec;
        // Restore permissions a test may have taken away so everything can be removed.
        for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A child process running `executable` (for instance a copy of sleep under a candidate name)
// with `args`; ended and reaped when the object goes away.
class ChildProcess {
public:
    ChildProcess(const std::string& executable, std::vector<std::string> args) {
        std::vector<char*> argv;
        std::string arg0 = executable;
        argv.push_back(arg0.data());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            int null_fd = ::open("/dev/null", O_RDWR);
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
            ::execv(executable.c_str(), argv.data());
            ::_exit(127);
        }
    }
    ~ChildProcess() { end(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    pid_t pid() const { return pid_; }
    void end() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
};

// Waits until /proc shows that the child has executed `name` (exec done), up to 5 s.
inline bool wait_for_exec(pid_t pid, const std::string& comm_prefix) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
        std::string comm;
        std::getline(in, comm);
        if (!comm.empty() && comm_prefix.compare(0, comm.size(), comm) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Runs `check` in a forked child and returns its exit status (0 = passed, 77 = cannot run
// here). The child is single-threaded at fork time only if the caller is: keep `check`
// self-contained.
inline int run_in_child(const std::function<int()>& check) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int code = 1;
        try {
            code = check();
        } catch (...) {
            code = 2;
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Enters a new user namespace that maps root to root, where the per-namespace inotify limits in
// /proc/sys/user can be lowered without touching the machine's. Only in a single-threaded child.
inline bool enter_user_namespace() {
    if (::unshare(CLONE_NEWUSER) != 0) return false;
    auto write = [](const char* path, const char* text) {
        std::ofstream out(path);
        out << text;
        out.close();
        return static_cast<bool>(out);
    };
    return write("/proc/self/setgroups", "deny") && write("/proc/self/uid_map", "0 0 1") &&
           write("/proc/self/gid_map", "0 0 1");
}

inline bool set_watch_limit(int limit) {
    std::ofstream out("/proc/sys/user/max_inotify_watches");
    out << limit;
    out.close();
    return static_cast<bool>(out);
}

// Enters a private mount namespace (directly as root, else inside a new user namespace) whose
// mounts never reach the machine's. Only in a single-threaded child.
inline bool enter_mount_namespace() {
    if (::unshare(CLONE_NEWNS) != 0 && !(enter_user_namespace() && ::unshare(CLONE_NEWNS) == 0)) return false;
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Covers /proc with an empty file system, as a broken or hidden /proc looks; only inside a
// private mount namespace. `options` are tmpfs options such as its mode.
inline bool cover_proc(const char* options = "mode=0755") { return ::mount("none", "/proc", "tmpfs", 0, options) == 0; }
inline bool uncover_proc() { return ::umount("/proc") == 0; }

// The inotify watches this process holds: the "inotify wd:" lines of its descriptors.
inline std::size_t inotify_watches() {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fdinfo", ec)) {
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) count += line.rfind("inotify wd:", 0) == 0;
    }
    return count;
}

// Where many folders are made and removed quickly: the memory file system where there is one
// (a busy disk takes minutes to remove 20,000 folders), else the temporary folder.
inline fs::path fast_temp_base() {
    std::error_code ec;
    return fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                                               : fs::temp_directory_path();
}

// Waits up to `timeout` for `done()` to hold, polling every 10 ms.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

}  // namespace korvane::testing
