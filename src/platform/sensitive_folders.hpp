// The well-known folders that hold credentials or personal documents, offered to the user as
// protected folders on first run. Any thread; reads the file system only.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace korvane::platform {

struct SensitiveFolder {
    std::string path;   // absolute
    std::string label;  // what it holds, e.g. "SSH keys"
};

// The fixed list's folders under `home` that exist as directories on this computer, in list order.
std::vector<SensitiveFolder> existing_sensitive_folders(const std::filesystem::path& home);

}  // namespace korvane::platform
