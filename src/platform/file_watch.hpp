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
// `text` is valid UTF-8 and can be shown as it is.
struct FileWatchError {
    std::string text;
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
    // folders beneath it that cannot be watched are reported to the handler as errors.
    // Any thread.
    virtual Result<void> watch(const std::string& directory) = 0;
};

// Starts a watcher with its reader thread; the failure text says why it cannot run.
Result<std::unique_ptr<FileWatcher>> create_file_watcher(FileWatchHandler handler);

}  // namespace korvane::platform
