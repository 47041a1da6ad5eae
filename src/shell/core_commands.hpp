// The five practice commands: each decodes its arguments and answers with the new Snapshot's
// JSON text (see practice/commands.hpp). Main thread.
#pragma once

#include <string>
#include <vector>

#include "policy/records.hpp"
#include "shell/command_args.hpp"
#include "shell/dispatch.hpp"

namespace korvane::shell {

struct SaveSettingsArgs {
    Settings settings;
    static Result<SaveSettingsArgs> read(const Json& json);
};

// get_snapshot, run_simulation, decide_event, save_settings, clear_allow_rules.
std::vector<Command> core_commands();

}  // namespace korvane::shell
