// Commands that help the user pick protected folders: the well-known sensitive folders that exist
// on this computer, and the toolkit's folder chooser.
#pragma once

#include <string>
#include <vector>

#include "core/json.hpp"
#include "shell/dispatch.hpp"

namespace korvane::shell {

// One offered folder as the interface receives it: {"path": "/home/ana/.ssh", "label": "SSH keys"}.
struct SuggestedFolder {
    std::string path;
    std::string label;

    OJson to_json() const;
};

// list_sensitive_folders (main thread, reads the file system only), choose_folder (main thread;
// answers when the user closes the chooser: the absolute path, or null when cancelled).
std::vector<Command> folder_commands();

}  // namespace korvane::shell
