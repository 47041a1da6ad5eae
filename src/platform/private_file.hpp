// Small files the application owns outside its database (the agents' endpoint file, the login
// autostart entry): replaced atomically, so a reader sees the old file or the new one, never a
// half-written one. Any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace korvane::platform {

// Writes `content` to `file` with the given mode (0600 for private files) through a temporary
// file in the same folder and a rename; missing parent folders are created with mode 0700.
// The failure names the file and the cause.
Result<void> replace_file(const std::filesystem::path& file, std::string_view content, unsigned mode = 0600);

// Removes `file`; a file that is already gone is fine.
Result<void> remove_file(const std::filesystem::path& file);

}  // namespace korvane::platform
