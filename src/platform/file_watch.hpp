// Recursive file-change notification: a watcher's own thread puts notifications and failures,
// typed, into the watcher's bounded queue; one consumer takes them out with next(). The watcher
// writes no sentences: its caller words the failures for people.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace korvane::platform {

enum class FileEventKind { Any, Access, Create, Modify, Remove, Other };

// One notification: paths (raw bytes, absolute) that saw the same kind of change, in the order
// the system reported them. `rescan` means the system lost notifications: coverage has gaps.
struct FileEvent {
    FileEventKind kind = FileEventKind::Other;
    std::vector<std::string> paths;
    bool rescan = false;
};

// Why the system refused a folder's watch or the watcher itself.
enum class WatchRefusal {
    OwnShare,       // the watcher's share (three quarters) of the user's limit on watched folders is in use
    WatchLimit,     // the system limit on watched folders is reached
    InstanceLimit,  // the system limit on file watchers is reached
    OutOfMemory,    // the system is out of memory for folder watches
    NoThread,       // the notification thread could not be started
    Other,          // any other refusal: `error` says which
};

struct WatchCause {
    WatchRefusal refusal = WatchRefusal::Other;
    std::error_code error;  // the system's error (also kept for the log)
};

enum class FileWatchErrorKind {
    NotWatched,     // `count` folders beneath `root` could not be watched, the first `path`
    NewNotWatched,  // `count` folders that appeared later could not be watched, the first `path`
    RootLost,       // `path`, a folder given to watch(), was removed or moved away (its watch is gone)
    WaitFailed,     // waiting for notifications failed: the watcher has stopped
    ReadFailed,     // reading notifications failed: the watcher has stopped
    ThreadFailed,   // the notification thread stopped unexpectedly
};

// A failure of the watcher while it runs. Paths are raw bytes; a lost root is exactly as it was
// given to watch() (watch it again once it is back).
struct FileWatchError {
    FileWatchErrorKind kind = FileWatchErrorKind::ThreadFailed;
    std::string path;
    std::string root;       // NotWatched: the folder given to watch()
    std::size_t count = 1;  // NotWatched, NewNotWatched
    WatchCause cause;       // NotWatched, NewNotWatched, WaitFailed, ReadFailed
};

using FileWatchItem = std::variant<FileEvent, FileWatchError>;

// Notifications carry at most this many paths; longer runs are split.
inline constexpr std::size_t kMaxPathsPerEvent = 64;

class FileWatcher {
public:
    // The most items the queue holds; the watcher's thread never waits for room: an item that
    // finds the queue full is dropped and counted.
    static constexpr std::size_t kQueueCapacity = 512;

    virtual ~FileWatcher() = default;  // stops the watcher's thread and discards what is queued

    // Watches `directory` and every directory beneath it, including those created later.
    // Symbolic links are not followed. Returns why `directory` itself cannot be watched, or
    // nothing once it is; folders beneath it that cannot be watched, then or later, are queued
    // as errors. `cancelled` is asked before each folder of the walk: once it says true the walk
    // ends early (the folders walked so far stay watched) so a caller that is stopping is not
    // held up. Any thread.
    [[nodiscard]] virtual std::optional<WatchCause> watch(const std::string& directory,
                                                          const std::function<bool()>& cancelled) = 0;
    [[nodiscard]] std::optional<WatchCause> watch(const std::string& directory) { return watch(directory, {}); }

    // The oldest queued item, waiting up to `timeout` for one; nothing when none came. One
    // consumer thread.
    virtual std::optional<FileWatchItem> next(std::chrono::milliseconds timeout) = 0;
    // How many items found the queue full, since the watcher started. Any thread.
    virtual std::uint64_t dropped() const = 0;
};

// Starts a watcher with its reader thread, or says why it cannot run. The watcher uses at most
// three quarters of the user's limit on watched folders and reports the folders beyond it like
// those refused by the system, so other applications keep their file watching.
std::variant<std::unique_ptr<FileWatcher>, WatchCause> create_file_watcher();

}  // namespace korvane::platform
