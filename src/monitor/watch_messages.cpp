// Words the file watcher's typed failures for the monitor's status. Paths are shown as text.
#include "monitor/watch_messages.hpp"

#include "core/utf8.hpp"

namespace korvane::monitor {

using platform::FileWatchErrorKind;
using platform::WatchRefusal;

// Each limit refusal has its own fixed sentence, NoThread adds the system error, and Other falls
// through to the system error's message alone.
std::string watch_reason(const platform::WatchCause& cause) {
    switch (cause.refusal) {
        case WatchRefusal::OwnShare:
            return "three quarters of the system limit on watched folders are in use, the rest is left to other "
                   "applications (fs.inotify.max_user_watches)";
        case WatchRefusal::WatchLimit:
            return "the system limit on watched folders is reached (fs.inotify.max_user_watches)";
        case WatchRefusal::InstanceLimit:
            return "the system limit on file watchers is reached (fs.inotify.max_user_instances)";
        case WatchRefusal::OutOfMemory:
            return "the system is out of memory for folder watches";
        case WatchRefusal::NoThread:
            return "cannot start the notification thread: " + cause.error.message();
        case WatchRefusal::Other:
            break;
    }
    return cause.error.message();
}

std::string watch_error_message(const platform::FileWatchError& error) {
    // The path becomes valid UTF-8 text before it is put into the message.
    const std::string path = valid_utf8(error.path);
    // Example: count 3, root /src, first path /src/a gives "3 folders beneath /src are not
    // watched, the first /src/a: reason."; a count of 1 names only the path.
    const auto not_watched = [&](const std::string& many) {
        const std::string reason = watch_reason(error.cause);
        if (error.count == 1) return path + " is not watched: " + reason + ".";
        return std::to_string(error.count) + many + path + ": " + reason + ".";
    };
    std::string text;
    switch (error.kind) {
        case FileWatchErrorKind::NotWatched:
            text = not_watched(" folders beneath " + valid_utf8(error.root) + " are not watched, the first ");
            break;
        case FileWatchErrorKind::NewNotWatched:
            // At the limit every new folder is refused alike: one sentence, with no names.
            if (error.cause.refusal == WatchRefusal::OwnShare || error.cause.refusal == WatchRefusal::WatchLimit)
                text = "New folders are not watched: " + watch_reason(error.cause) + ".";
            else
                text = not_watched(" new folders are not watched, the first ");
            break;
        case FileWatchErrorKind::RootLost:
            text = path + " was removed or moved and is no longer watched.";
            break;
        case FileWatchErrorKind::WaitFailed:
            text = "waiting for file notifications failed: " + watch_reason(error.cause);
            break;
        case FileWatchErrorKind::ReadFailed:
            text = "reading file notifications failed: " + watch_reason(error.cause);
            break;
        case FileWatchErrorKind::ThreadFailed:
            text = "the notification thread stopped unexpectedly.";
            break;
    }
    // Every message kind gets the same prefix.
    return "Folder watcher error: " + text;
}

}  // namespace korvane::monitor
