// Where the application keeps its durable files (protection.db, the relay grant, test fixtures).
// Any thread; reads the environment only.
#pragma once

#include <filesystem>

#include "core/result.hpp"

namespace korvane::platform {

// The application identifier; it also names the data directory.
inline constexpr const char* app_identifier = "com.korvane.desktop";

// The application's local data directory (not created here).
// Linux: $XDG_DATA_HOME/com.korvane.desktop, or ~/.local/share/com.korvane.desktop.
Result<std::filesystem::path> local_data_dir();

// The user's configuration directory (not created here): $XDG_CONFIG_HOME, or ~/.config.
Result<std::filesystem::path> user_config_dir();

// The user's home directory: $HOME when absolute, else the password database's entry.
Result<std::filesystem::path> home_dir();

}  // namespace korvane::platform
