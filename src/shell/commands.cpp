// The command table: every command the interface may call, with how its arguments are decoded
// and which thread runs it. A name that is not here never reaches the core.
#include "shell/core_commands.hpp"
#include "shell/desktop_commands.hpp"
#include "shell/dispatch.hpp"
#include "shell/folder_commands.hpp"
#include "shell/live_commands.hpp"
#include "shell/monitor_commands.hpp"
#include "shell/remote_commands.hpp"

namespace korvane::shell {

const std::vector<Command>& command_table() {
    static const std::vector<Command> table = [] {
        std::vector<Command> all = core_commands();
        for (auto& command : live_commands()) all.push_back(std::move(command));
        for (auto& command : monitor_commands()) all.push_back(std::move(command));
        for (auto& command : remote_commands()) all.push_back(std::move(command));
        for (auto& command : desktop_commands()) all.push_back(std::move(command));
        for (auto& command : folder_commands()) all.push_back(std::move(command));
        return all;
    }();
    return table;
}

}  // namespace korvane::shell
