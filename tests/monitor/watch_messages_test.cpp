// The watcher's typed failures as the status shows them: every kind and cause has its sentence.
#include "monitor/watch_messages.hpp"

#include <gtest/gtest.h>

namespace korvane::monitor {
namespace {

using platform::FileWatchError;
using platform::FileWatchErrorKind;
using platform::WatchCause;
using platform::WatchRefusal;

// Builds a cause with refusal Other and a system error code; its reason is then just that code's
// message text, such as "Permission denied".
WatchCause system(std::errc error) { return {WatchRefusal::Other, std::make_error_code(error)}; }

// Each refusal kind maps to a fixed reason. The limit reasons name the kernel setting involved,
// and OwnShare carries no error code at all. NoThread adds the code's message after its own
// prefix, while Other gives only the message.
TEST(WatchMessages, EachCauseHasItsReason) {
    const struct {
        WatchCause cause;
        const char* reason;
    } cases[] = {
        {{WatchRefusal::OwnShare, {}},
         "three quarters of the system limit on watched folders are in use, the rest is left to other applications "
         "(fs.inotify.max_user_watches)"},
        {{WatchRefusal::WatchLimit, std::make_error_code(std::errc::no_space_on_device)},
         "the system limit on watched folders is reached (fs.inotify.max_user_watches)"},
        {{WatchRefusal::InstanceLimit, std::make_error_code(std::errc::too_many_files_open)},
         "the system limit on file watchers is reached (fs.inotify.max_user_instances)"},
        {{WatchRefusal::OutOfMemory, std::make_error_code(std::errc::not_enough_memory)},
         "the system is out of memory for folder watches"},
        {{WatchRefusal::NoThread, std::make_error_code(std::errc::resource_unavailable_try_again)},
         "cannot start the notification thread: Resource temporarily unavailable"},
        {system(std::errc::permission_denied), "Permission denied"},
    };
    for (const auto& c : cases) EXPECT_EQ(watch_reason(c.cause), c.reason);
}

// Every sentence starts with "Folder watcher error: ". A count of 1 names just the path. A larger
// count names the count and the first path, and NotWatched also names the root as "beneath /p".
// NewNotWatched at a limit refusal (WatchLimit or OwnShare) drops both the count and the path.
TEST(WatchMessages, EachFailureHasItsSentence) {
    // Shared causes reused across cases: an ordinary system refusal and the watch-limit refusal.
    const WatchCause denied = system(std::errc::permission_denied);
    const WatchCause limit{WatchRefusal::WatchLimit, std::make_error_code(std::errc::no_space_on_device)};
    const struct {
        FileWatchError error;
        const char* sentence;
    } cases[] = {
        {{FileWatchErrorKind::NotWatched, "/p/closed", "/p", 1, denied},
         "Folder watcher error: /p/closed is not watched: Permission denied."},
        {{FileWatchErrorKind::NotWatched, "/p/d1", "/p", 10, limit},
         "Folder watcher error: 10 folders beneath /p are not watched, the first /p/d1: the system limit on watched "
         "folders is reached (fs.inotify.max_user_watches)."},
        {{FileWatchErrorKind::NewNotWatched, "/p/sealed", {}, 1, denied},
         "Folder watcher error: /p/sealed is not watched: Permission denied."},
        {{FileWatchErrorKind::NewNotWatched, "/p/a", {}, 3, denied},
         "Folder watcher error: 3 new folders are not watched, the first /p/a: Permission denied."},
        // At a limit new folders are not named.
        {{FileWatchErrorKind::NewNotWatched, "/p/a", {}, 3, limit},
         "Folder watcher error: New folders are not watched: the system limit on watched folders is reached "
         "(fs.inotify.max_user_watches)."},
        {{FileWatchErrorKind::NewNotWatched, "/p/a", {}, 1, {WatchRefusal::OwnShare, {}}},
         "Folder watcher error: New folders are not watched: three quarters of the system limit on watched folders "
         "are in use, the rest is left to other applications (fs.inotify.max_user_watches)."},
        {{FileWatchErrorKind::RootLost, "/p/gone\xff", {}, 1, {}},
         "Folder watcher error: /p/gone\xef\xbf\xbd was removed or moved and is no longer watched."},
        {{FileWatchErrorKind::WaitFailed, {}, {}, 1, system(std::errc::bad_file_descriptor)},
         "Folder watcher error: waiting for file notifications failed: Bad file descriptor"},
        {{FileWatchErrorKind::ReadFailed, {}, {}, 1, system(std::errc::io_error)},
         "Folder watcher error: reading file notifications failed: Input/output error"},
        {{FileWatchErrorKind::ThreadFailed, {}, {}, 1, {}},
         "Folder watcher error: the notification thread stopped unexpectedly."},
    };
    // Compares the whole sentence from watch_error_message with the expected text for each case.
    for (const auto& c : cases) EXPECT_EQ(watch_error_message(c.error), c.sentence);
}

}  // namespace
}  // namespace korvane::monitor
