// Starting Korvane when the user logs in: the desktop's autostart entry, which starts it hidden
// (the window appears when the user opens Korvane). Any thread.
#pragma once

#include <filesystem>

#include "core/result.hpp"

namespace korvane::platform {

// Linux: $XDG_CONFIG_HOME/autostart/com.korvane.desktop.desktop.
Result<std::filesystem::path> login_start_entry();

// Whether the entry exists.
Result<bool> login_start_enabled();

// Writes the entry (starting this executable with --background) or removes it.
Result<void> set_login_start(bool enabled);

}  // namespace korvane::platform
