// The toolkit's own folder chooser, shown over the main window.
// Main thread only; `done` runs once, on the main thread, after the user answered.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace korvane::platform {

// The chosen folder's absolute path, or nullopt when the user cancelled.
using FolderChosen = std::function<void(Result<std::optional<std::string>>)>;

// Opens the chooser titled `title`; while one is open a second call fails at once.
void choose_folder(const std::string& title, FolderChosen done);

}  // namespace korvane::platform
