// The file watcher on inotify: one watch per directory, a reader thread that turns kernel
// events into notifications in the watcher's bounded queue, adds watches for new directories and
// reports kernel queue overflow as the rescan flag. The directory table is guarded by a mutex
// shared by watch() and the reader; a walk takes it for one folder at a time, so the reader keeps
// draining the kernel queue meanwhile. The watcher stays within three quarters of the user's
// watch limit.
#include "platform/file_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/bounded_queue.hpp"
#include "platform/thread_name.hpp"

namespace korvane::platform {

namespace {

constexpr int kGatherMs = 10;                    // how long a burst may gather before it is read
constexpr std::size_t kMaxItemsPerRound = 8192;  // bounds the memory of one round of reads

constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// Not an errno: the watcher's own share of the user's watch limit is used up.
constexpr int kOverBudget = -1;
constexpr std::size_t kShareNumerator = 3;
constexpr std::size_t kShareDenominator = 4;

WatchCause cause_of(int error) {
    if (error == kOverBudget) return {WatchRefusal::OwnShare, {}};  // the watcher's own bound, not the system's
    const std::error_code code(error, std::generic_category());
    if (error == ENOSPC) return {WatchRefusal::WatchLimit, code};
    if (error == EMFILE) return {WatchRefusal::InstanceLimit, code};
    if (error == ENOMEM) return {WatchRefusal::OutOfMemory, code};
    return {WatchRefusal::Other, code};
}

// How many watches this watcher may hold: its share of the smaller of the system-wide limit and
// the limit of this user namespace; 0 (no bound of its own) when neither can be read.
std::size_t watch_budget() {
    std::size_t limit = 0;
    for (const char* path : {"/proc/sys/fs/inotify/max_user_watches", "/proc/sys/user/max_inotify_watches"}) {
        std::ifstream in(path);
        long long value = 0;
        if (in >> value && value > 0) {
            const auto v = static_cast<std::size_t>(value);
            limit = limit == 0 ? v : std::min(limit, v);
        }
    }
    if (limit == 0) return 0;
    return std::max<std::size_t>(1, limit * kShareNumerator / kShareDenominator);
}

// Folders that could not be watched during one walk, by cause: how many, and the first one.
struct Failures {
    std::map<int, std::pair<std::size_t, std::string>> by_error;
    void add(int error, const std::string& path) {
        auto [it, inserted] = by_error.try_emplace(error, 0, path);
        ++it->second.first;
    }
};

struct Item {
    FileEventKind kind;
    std::string path;
    bool rescan = false;
};

class InotifyWatcher final : public FileWatcher {
public:
    InotifyWatcher(int inotify_fd, int wake_fd, std::size_t budget)
        : inotify_fd_(inotify_fd), wake_fd_(wake_fd), budget_(budget) {}

    ~InotifyWatcher() override {
        if (thread_.joinable()) {
            std::uint64_t one = 1;
            while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
            }
            thread_.join();
        }
        ::close(inotify_fd_);
        ::close(wake_fd_);
    }

    std::optional<WatchCause> start() {
        try {
            thread_ = std::thread([this] {
                set_current_thread_name("korvane-inotify");
                try {
                    read_loop();
                } catch (const std::exception&) {
                    // Out of memory or similar: say so once if possible; the thread ends.
                    try {
                        push(FileWatchError{FileWatchErrorKind::ThreadFailed, {}, {}, 1, {}});
                    } catch (...) {
                    }
                }
            });
        } catch (const std::system_error& e) {
            return WatchCause{WatchRefusal::NoThread, e.code()};
        } catch (const std::exception&) {
            return WatchCause{WatchRefusal::NoThread, std::make_error_code(std::errc::not_enough_memory)};
        }
        return std::nullopt;
    }

    std::optional<FileWatchItem> next(std::chrono::milliseconds timeout) override { return queue_.pop_for(timeout); }
    std::uint64_t dropped() const override { return queue_.refused(); }

    std::optional<WatchCause> watch(const std::string& directory, const std::function<bool()>& cancelled) override {
        bool new_root = false;
        {
            // Listed first, so that a removal during the walk is already reported as a lost root.
            std::lock_guard lock(mutex_);
            new_root = roots_.insert(directory).second;
        }
        Failures failures;
        int root_error = add_tree(directory, nullptr, failures, cancelled, /*take_lock=*/true);
        if (root_error != 0) {
            std::lock_guard lock(mutex_);
            if (new_root) roots_.erase(directory);
            return cause_of(root_error);
        }
        report(failures, FileWatchErrorKind::NotWatched, directory);
        return std::nullopt;
    }

private:
    // Watches `root` and the directories beneath it (symbolic links not followed). With
    // `created`, every entry found is also listed there: they appeared after the directory was
    // created and before its watch existed. Returns the error of watching `root` itself, or 0.
    // With `take_lock`, mutex_ is taken for each folder's watch; otherwise the caller holds it.
    int add_tree(const std::string& root, std::vector<std::string>* created, Failures& failures,
                 const std::function<bool()>& cancelled, bool take_lock) {
        std::vector<std::string> pending{root};
        int root_error = 0;
        bool first = true;
        while (!pending.empty()) {
            if (cancelled && cancelled()) break;
            std::string dir = std::move(pending.back());
            pending.pop_back();
            int error = 0;
            {
                std::unique_lock lock(mutex_, std::defer_lock);
                if (take_lock) lock.lock();
                if (budget_ != 0 && dirs_.size() >= budget_) {
                    error = kOverBudget;
                } else {
                    int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), kMask);
                    if (wd < 0)
                        error = errno;
                    else
                        dirs_[wd] = dir;
                }
            }
            if (error != 0) {
                if (first) root_error = error;
                // A directory that vanished or was replaced meanwhile is not a failure.
                else if (error != ENOENT && error != ENOTDIR)
                    failures.add(error, dir);
                first = false;
                continue;
            }
            first = false;
            DIR* handle = ::opendir(dir.c_str());
            if (!handle) {
                if (errno != ENOENT && errno != ENOTDIR) failures.add(errno, dir);
                continue;
            }
            while (dirent* entry = ::readdir(handle)) {
                if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
                std::string path = dir + "/" + entry->d_name;
                bool is_dir = entry->d_type == DT_DIR;
                if (entry->d_type == DT_UNKNOWN) {
                    struct stat st {};
                    is_dir =
                        ::fstatat(::dirfd(handle), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
                }
                if (created) created->push_back(path);
                if (is_dir) pending.push_back(std::move(path));
            }
            ::closedir(handle);
        }
        return root_error;
    }

    // Drops the watches of `path` and of every directory beneath it. Caller holds mutex_.
    void remove_tree(const std::string& path) {
        const std::string prefix = path + "/";
        for (auto it = dirs_.begin(); it != dirs_.end();) {
            if (it->second == path || it->second.compare(0, prefix.size(), prefix) == 0) {
                ::inotify_rm_watch(inotify_fd_, it->first);
                it = dirs_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Queues the folders that could not be watched, one error per cause.
    void report(const Failures& failures, FileWatchErrorKind kind, const std::string& root) {
        for (const auto& [error, entry] : failures.by_error) {
            const auto& [count, first] = entry;
            push(FileWatchError{kind, first, root, count, cause_of(error)});
        }
    }

    void push(FileWatchItem&& item) { queue_.try_push(std::move(item)); }

    // Watches a directory that appeared in a watched one; a failure to watch it is reported like
    // those beneath it. Caller holds mutex_.
    void add_new_tree(const std::string& path, std::vector<std::string>* created, Failures& failures) {
        int error = add_tree(path, created, failures, {}, /*take_lock=*/false);
        if (error != 0 && error != ENOENT && error != ENOTDIR) failures.add(error, path);
    }

    void read_loop() {
        alignas(inotify_event) char buffer[64 * 1024];
        pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        for (;;) {
            int ready = ::poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                push(FileWatchError{FileWatchErrorKind::WaitFailed, {}, {}, 1, cause_of(errno)});
                return;
            }
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            // Let a burst gather for a moment so that it is queued as a few full
            // notifications rather than many small ones.
            pollfd wake = {wake_fd_, POLLIN, 0};
            if (::poll(&wake, 1, kGatherMs) > 0) return;

            std::vector<Item> items;
            std::vector<FileWatchError> errors;
            Failures failures;
            for (;;) {
                ssize_t n = ::read(inotify_fd_, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && errno == EAGAIN) break;
                if (n <= 0) {
                    const int error = n < 0 ? errno : EIO;
                    deliver(items, errors, failures);
                    push(FileWatchError{FileWatchErrorKind::ReadFailed, {}, {}, 1, cause_of(error)});
                    return;
                }
                std::lock_guard lock(mutex_);
                for (std::size_t offset = 0; offset + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                    offset += sizeof(inotify_event) + event->len;
                    interpret(*event, items, errors, failures);
                }
                if (items.size() >= kMaxItemsPerRound) break;
            }
            deliver(items, errors, failures);
        }
    }

    // Queues one round of reads: notifications first, then failures.
    void deliver(std::vector<Item>& items, std::vector<FileWatchError>& errors, const Failures& failures) {
        emit(items);
        for (auto& error : errors) push(std::move(error));
        report(failures, FileWatchErrorKind::NewNotWatched, {});
    }

    void interpret(const inotify_event& event, std::vector<Item>& items, std::vector<FileWatchError>& errors,
                   Failures& failures) {
        if (event.mask & IN_Q_OVERFLOW) {
            items.push_back({FileEventKind::Other, {}, true});
            return;
        }
        auto it = dirs_.find(event.wd);
        if (event.mask & IN_IGNORED) {
            if (it != dirs_.end()) dirs_.erase(it);
            return;
        }
        if (it == dirs_.end()) return;
        const std::string dir = it->second;
        if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
            if (roots_.count(dir)) {
                errors.push_back(FileWatchError{FileWatchErrorKind::RootLost, dir, {}, 1, {}});
                roots_.erase(dir);
                if (event.mask & IN_MOVE_SELF) remove_tree(dir);
            }
            return;
        }
        if (event.len == 0) {
            // A watched folder's own attributes: reported for the folders given to watch(); for
            // the others their parent's watch reports them by name.
            if ((event.mask & IN_ATTRIB) && roots_.count(dir)) items.push_back({FileEventKind::Modify, dir});
            return;
        }
        std::string path = dir + "/" + std::string(event.name, ::strnlen(event.name, event.len));
        const bool is_dir = event.mask & IN_ISDIR;
        if (event.mask & IN_CREATE) {
            items.push_back({FileEventKind::Create, path});
            if (is_dir) {
                std::vector<std::string> created;
                add_new_tree(path, &created, failures);
                for (auto& p : created) items.push_back({FileEventKind::Create, std::move(p)});
            }
        } else if (event.mask & IN_MOVED_TO) {
            items.push_back({FileEventKind::Create, path});
            if (is_dir) add_new_tree(path, nullptr, failures);
        } else if (event.mask & (IN_MODIFY | IN_ATTRIB)) {
            // Content and attribute changes (permissions, owner, times) are both changes.
            items.push_back({FileEventKind::Modify, path});
        } else if (event.mask & IN_DELETE) {
            items.push_back({FileEventKind::Remove, path});
        } else if (event.mask & IN_MOVED_FROM) {
            items.push_back({FileEventKind::Remove, path});
            if (is_dir) remove_tree(path);
        }
    }

    // Groups one round of items into notifications: runs of one kind, each path once per run,
    // at most kMaxPathsPerEvent paths each; a rescan marker stands alone.
    void emit(std::vector<Item>& items) {
        FileEvent current;
        std::unordered_set<std::string> listed;
        auto flush = [&] {
            if (!current.paths.empty()) push(std::move(current));
            current = FileEvent{};
            listed.clear();
        };
        for (auto& item : items) {
            if (item.rescan) {
                flush();
                push(FileEvent{FileEventKind::Other, {}, true});
                continue;
            }
            if (!current.paths.empty() && (current.kind != item.kind || current.paths.size() == kMaxPathsPerEvent))
                flush();
            current.kind = item.kind;
            if (listed.insert(item.path).second) current.paths.push_back(std::move(item.path));
        }
        flush();
    }

    const int inotify_fd_;
    const int wake_fd_;
    BoundedQueue<FileWatchItem> queue_{kQueueCapacity};
    const std::size_t budget_;  // most watches this watcher adds; 0: no bound of its own
    std::mutex mutex_;
    std::unordered_map<int, std::string> dirs_;  // watch descriptor -> directory path
    std::set<std::string> roots_;
    std::thread thread_;
};

}  // namespace

std::variant<std::unique_ptr<FileWatcher>, WatchCause> create_file_watcher() {
    int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd < 0) return cause_of(errno);
    int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        int error = errno;
        ::close(inotify_fd);
        return cause_of(error);
    }
    auto watcher = std::make_unique<InotifyWatcher>(inotify_fd, wake_fd, watch_budget());
    if (auto refused = watcher->start()) return *refused;
    return std::unique_ptr<FileWatcher>(std::move(watcher));
}

}  // namespace korvane::platform
