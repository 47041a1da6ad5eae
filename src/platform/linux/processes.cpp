// Process snapshots from /proc: /proc/PID/stat for name and start time, /proc/PID/exe for
// the executable path (read once per process image, again while unknown). Never opens cmdline or environ.
#include "platform/processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>

#include "core/utf8.hpp"

namespace korvane::platform {

namespace {

constexpr unsigned long kKernelThreadFlag = 0x00200000;  // PF_KTHREAD
constexpr std::size_t kCommLimit = 15;                   // TASK_COMM_LEN - 1

// Reads a whole small file relative to `dir_fd`; nullopt if it cannot be opened or read.
std::optional<std::string> read_small(int dir_fd, const char* path) {
    int fd = ::openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buffer[1024];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Reads a small /proc file into `buffer`; the bytes read, or nullopt if it cannot be read.
std::optional<std::string_view> read_into(int dir_fd, const char* path, char* buffer, std::size_t capacity) {
    int fd = ::openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::size_t used = 0;
    while (used < capacity) {
        ssize_t n = ::read(fd, buffer + used, capacity - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return std::string_view(buffer, used);
}

std::optional<std::uint32_t> parse_pid(const char* name) {
    std::uint32_t pid = 0;
    const char* end = name + std::strlen(name);
    auto [ptr, ec] = std::from_chars(name, end, pid);
    if (ec != std::errc() || ptr != end || pid == 0) return std::nullopt;
    return pid;
}

struct StatFields {
    std::string_view comm;
    unsigned long flags = 0;
    unsigned long long start_ticks = 0;
};

// /proc/PID/stat: "pid (comm) state ppid ... flags(9) ... starttime(22) ...". The name may hold
// spaces and parentheses, so the fields start after the last ')'.
std::optional<StatFields> parse_stat(std::string_view text) {
    auto open = text.find('(');
    auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    StatFields out;
    out.comm = text.substr(open + 1, close - open - 1);
    std::string_view rest = text.substr(close + 1);
    int field = 2;  // the field just consumed
    std::size_t i = 0;
    while (i < rest.size() && field < 22) {
        while (i < rest.size() && rest[i] == ' ') ++i;
        std::size_t j = i;
        while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
        ++field;
        std::string_view token = rest.substr(i, j - i);
        if (field == 9) std::from_chars(token.data(), token.data() + token.size(), out.flags);
        if (field == 22) {
            auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), out.start_ticks);
            if (ec != std::errc()) return std::nullopt;
        }
        i = j;
    }
    if (field < 22) return std::nullopt;
    return out;
}

std::uint64_t read_boot_time() {
    auto text = read_small(AT_FDCWD, "/proc/stat");
    if (!text) return 0;
    auto at = text->find("\nbtime ");
    if (at == std::string::npos) return 0;
    std::uint64_t value = 0;
    const char* begin = text->data() + at + 7;
    std::from_chars(begin, text->data() + text->size(), value);
    return value;
}

std::optional<std::string> read_link(int dir_fd, const char* path) {
    char buffer[4096];
    ssize_t n = ::readlinkat(dir_fd, path, buffer, sizeof buffer);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
}

// The name to report: the kernel keeps only the first 15 bytes of the executable's file name,
// so a 15-byte name that begins the executable's longer file name is replaced by that file name.
std::string display_name(const std::string& comm, const std::optional<std::string>& exe) {
    if (comm.size() != kCommLimit || !exe) return comm;
    std::string_view path = *exe;
    constexpr std::string_view deleted = " (deleted)";
    if (path.size() > deleted.size() && path.substr(path.size() - deleted.size()) == deleted)
        path.remove_suffix(deleted.size());
    auto slash = path.rfind('/');
    std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (base.size() > comm.size() && base.substr(0, comm.size()) == comm) return std::string(base);
    return comm;
}

}  // namespace

struct ProcessSnapshot::State {
    // What identifies the image behind an entry of `list` (same index).
    struct Image {
        unsigned long long start_ticks = 0;
        std::string comm;  // raw bytes: a changed name means an exec or a rename; re-read the path
    };
    std::uint64_t boot_time = 0;
    long ticks_per_second = 100;
    std::vector<ProcessInfo> list;  // ascending pid
    std::vector<Image> images;
};

ProcessSnapshot::ProcessSnapshot() : state_(std::make_unique<State>()) {
    state_->boot_time = read_boot_time();
    long ticks = ::sysconf(_SC_CLK_TCK);
    if (ticks > 0) state_->ticks_per_second = ticks;
}

ProcessSnapshot::~ProcessSnapshot() = default;

Result<void> ProcessSnapshot::refresh() {
    auto& s = *state_;
    std::vector<ProcessInfo> list;
    std::vector<State::Image> images;

    DIR* proc = ::opendir("/proc");
    if (!proc) {
        const int error = errno;
        return fail(FailureCode::unavailable,
                    std::string("/proc cannot be read: ") + std::generic_category().message(error), "opendir /proc");
    }
    std::vector<std::uint32_t> pids;
    pids.reserve(s.list.size() + 64);
    errno = 0;
    while (dirent* d = ::readdir(proc))
        if (auto pid = parse_pid(d->d_name)) pids.push_back(*pid);
    if (errno != 0) {
        const int error = errno;
        ::closedir(proc);
        return fail(FailureCode::unavailable,
                    std::string("/proc cannot be read: ") + std::generic_category().message(error), "readdir /proc");
    }
    std::sort(pids.begin(), pids.end());
    if (!std::binary_search(pids.begin(), pids.end(), static_cast<std::uint32_t>(::getpid()))) {
        ::closedir(proc);
        return fail(FailureCode::unavailable, "/proc does not list the processes of this system",
                    "own pid missing from /proc");
    }
    list.reserve(pids.size());
    images.reserve(pids.size());

    const int proc_fd = ::dirfd(proc);
    char path[64];
    char buffer[1024];
    std::size_t old = 0;  // walks the previous list, which is sorted by pid too
    for (std::uint32_t pid : pids) {
        std::snprintf(path, sizeof path, "%u/stat", pid);
        auto text = read_into(proc_fd, path, buffer, sizeof buffer);
        if (!text) continue;  // ended meanwhile
        auto fields = parse_stat(*text);
        if (!fields) continue;

        while (old < s.list.size() && s.list[old].pid < pid) ++old;
        if (old < s.list.size() && s.list[old].pid == pid && s.images[old].start_ticks == fields->start_ticks &&
            s.images[old].comm == fields->comm) {
            list.push_back(std::move(s.list[old]));
            images.push_back(std::move(s.images[old]));
            // A path the system did not tell before (a process briefly not readable) is asked
            // for again until it is known; once known it is kept.
            if (!list.back().executable && !(fields->flags & kKernelThreadFlag)) {
                std::snprintf(path, sizeof path, "%u/exe", pid);
                if (auto exe = read_link(proc_fd, path)) {
                    list.back().name = valid_utf8(display_name(images.back().comm, exe));
                    list.back().executable = valid_utf8(*exe);
                }
            }
            continue;
        }
        std::optional<std::string> exe;
        if (!(fields->flags & kKernelThreadFlag)) {
            std::snprintf(path, sizeof path, "%u/exe", pid);
            exe = read_link(proc_fd, path);
        }
        State::Image image{fields->start_ticks, std::string(fields->comm)};
        ProcessInfo info;
        info.pid = pid;
        info.name = valid_utf8(display_name(image.comm, exe));
        if (exe) info.executable = valid_utf8(*exe);
        info.started_at = s.boot_time + image.start_ticks / static_cast<unsigned long long>(s.ticks_per_second);
        list.push_back(std::move(info));
        images.push_back(std::move(image));
    }
    ::closedir(proc);
    s.list = std::move(list);
    s.images = std::move(images);
    return ok();
}

const std::vector<ProcessInfo>& ProcessSnapshot::processes() const { return state_->list; }

std::vector<std::pair<std::uint32_t, std::string>> list_process_names() {
    std::vector<std::pair<std::uint32_t, std::string>> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    const int proc_fd = ::dirfd(proc);
    char path[64];
    char buffer[64];
    while (dirent* d = ::readdir(proc)) {
        auto pid = parse_pid(d->d_name);
        if (!pid) continue;
        std::snprintf(path, sizeof path, "%u/comm", *pid);
        auto text = read_into(proc_fd, path, buffer, sizeof buffer);
        if (!text) continue;
        if (!text->empty() && text->back() == '\n') text->remove_suffix(1);
        out.emplace_back(*pid, std::string(*text));
    }
    ::closedir(proc);
    return out;
}

long current_process_id() { return static_cast<long>(::getpid()); }

}  // namespace korvane::platform
