// Recursive file-change notification: a watcher calls its handler on its own thread, once per
// notification or failure. The handler must return quickly and must not block.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace korvane::platform {

enum class FileEventKind { Any, Access, Create, Modify, Remove, Other };

// One notification: paths (raw bytes, absolute) that saw the same kind of change, in the order
// the system reported them. `rescan` means the system lost notifications: coverage has gaps.
struct FileEvent {
    FileEventKind kind = FileEventKind::Other;
    std::vector<std::string> paths;
    bool rescan = false;
};

// A failure of the watcher while it runs (a folder that could not be watched, a read error);
// `text` is valid UTF-8 and can be shown as it is. When a folder given to watch() was removed
// or moved away, `lost_root` holds that folder exactly as it was given (its watch is gone; watch
// it again once it is back).
struct FileWatchError {
    std::string text;
    std::string lost_root;
};

using FileWatchItem = std::variant<FileEvent, FileWatchError>;
using FileWatchHandler = std::function<void(FileWatchItem&&)>;

// Notifications carry at most this many paths; longer runs are split.
inline constexpr std::size_t kMaxPathsPerEvent = 64;

class FileWatcher {
public:
    virtual ~FileWatcher() = default;  // stops the watcher's thread; no call of the handler after it

    // Watches `directory` and every directory beneath it, including those created later.
    // Symbolic links are not followed. Fails only when `directory` itself cannot be watched;
    // folders beneath it that cannot be watched, then or later, are reported to the handler as
    // errors. `cancelled` is asked before each folder of the walk: once it says true the walk
    // ends early (the folders walked so far stay watched) so a caller that is stopping is not
    // held up. Any thread.
    virtual Result<void> watch(const std::string& directory, const std::function<bool()>& cancelled) = 0;
    Result<void> watch(const std::string& directory) { return watch(directory, {}); }
};

// Starts a watcher with its reader thread; the failure text says why it cannot run. The watcher
// uses at most three quarters of the user's limit on watched folders and reports the folders
// beyond it like those refused by the system, so other applications keep their file watching.
Result<std::unique_ptr<FileWatcher>> create_file_watcher(FileWatchHandler handler);

}  // namespace korvane::platform
