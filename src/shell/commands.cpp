// The command table: every command the interface may call, with how its arguments are decoded
// and which thread runs it.
#include "shell/dispatch.hpp"

namespace korvane::shell {

const std::vector<Command>& command_table() {
    static const std::vector<Command> table{};
    return table;
}

}  // namespace korvane::shell
