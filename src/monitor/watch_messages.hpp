// The sentences the monitor shows for the file watcher's failures: the one place that words them.
#pragma once

#include <string>

#include "platform/file_watch.hpp"

namespace korvane::monitor {

// Why a folder or the watcher was refused, as it follows "Cannot watch …: " and the like.
std::string watch_reason(const platform::WatchCause& cause);

// The status message for a failure the watcher reported while it runs ("Folder watcher error: …").
std::string watch_error_message(const platform::FileWatchError& error);

}  // namespace korvane::monitor
