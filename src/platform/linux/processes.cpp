// Process snapshots from /proc: /proc/PID/stat for name and start time, /proc/PID/exe for
// the executable path (read once per process image). Never opens cmdline or environ.
#include "platform/processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>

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

std::optional<std::uint32_t> parse_pid(const char* name) {
    std::uint32_t pid = 0;
    const char* end = name + std::strlen(name);
    auto [ptr, ec] = std::from_chars(name, end, pid);
    if (ec != std::errc() || ptr != end || pid == 0) return std::nullopt;
    return pid;
}

struct StatFields {
    std::string comm;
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
    out.comm = std::string(text.substr(open + 1, close - open - 1));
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
    struct Entry {
        unsigned long long start_ticks = 0;
        std::string comm;                // raw bytes, to notice an exec that changed the image
        std::optional<std::string> exe;  // raw bytes
        bool seen = false;
    };
    std::uint64_t boot_time = 0;
    long ticks_per_second = 100;
    std::unordered_map<std::uint32_t, Entry> entries;
    std::vector<ProcessInfo> list;
};

ProcessSnapshot::ProcessSnapshot() : state_(std::make_unique<State>()) {
    state_->boot_time = read_boot_time();
    long ticks = ::sysconf(_SC_CLK_TCK);
    if (ticks > 0) state_->ticks_per_second = ticks;
}

ProcessSnapshot::~ProcessSnapshot() = default;

void ProcessSnapshot::refresh() {
    auto& s = *state_;
    s.list.clear();
    for (auto& [pid, entry] : s.entries) entry.seen = false;

    DIR* proc = ::opendir("/proc");
    if (!proc) {
        s.entries.clear();
        return;
    }
    const int proc_fd = ::dirfd(proc);
    char path[300];
    while (dirent* d = ::readdir(proc)) {
        auto pid = parse_pid(d->d_name);
        if (!pid) continue;
        std::snprintf(path, sizeof path, "%s/stat", d->d_name);
        auto text = read_small(proc_fd, path);
        if (!text) continue;  // ended meanwhile
        auto fields = parse_stat(*text);
        if (!fields) continue;

        auto [it, inserted] = s.entries.try_emplace(*pid);
        auto& entry = it->second;
        const bool same_image = !inserted && entry.start_ticks == fields->start_ticks && entry.comm == fields->comm;
        if (!same_image) {
            entry.start_ticks = fields->start_ticks;
            entry.comm = fields->comm;
            entry.exe.reset();
            if (!(fields->flags & kKernelThreadFlag)) {
                std::snprintf(path, sizeof path, "%s/exe", d->d_name);
                entry.exe = read_link(proc_fd, path);
            }
        }
        entry.seen = true;

        ProcessInfo info;
        info.pid = *pid;
        info.name = valid_utf8(display_name(entry.comm, entry.exe));
        if (entry.exe) info.executable = valid_utf8(*entry.exe);
        info.started_at = s.boot_time + entry.start_ticks / static_cast<unsigned long long>(s.ticks_per_second);
        s.list.push_back(std::move(info));
    }
    ::closedir(proc);
    std::erase_if(s.entries, [](const auto& item) { return !item.second.seen; });
    std::sort(s.list.begin(), s.list.end(), [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
}

const std::vector<ProcessInfo>& ProcessSnapshot::processes() const { return state_->list; }

std::vector<std::pair<std::uint32_t, std::string>> list_process_names() {
    std::vector<std::pair<std::uint32_t, std::string>> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    const int proc_fd = ::dirfd(proc);
    char path[300];
    while (dirent* d = ::readdir(proc)) {
        auto pid = parse_pid(d->d_name);
        if (!pid) continue;
        std::snprintf(path, sizeof path, "%s/comm", d->d_name);
        auto text = read_small(proc_fd, path);
        if (!text) continue;
        if (!text->empty() && text->back() == '\n') text->pop_back();
        out.emplace_back(*pid, std::move(*text));
    }
    ::closedir(proc);
    return out;
}

}  // namespace korvane::platform
