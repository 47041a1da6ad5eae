// Bridge messages to commands: message parsing, lookup, and the catch-all that turns an
// unexpected internal failure into a sentence (the store lock it unwound through stays poisoned).
#include "shell/dispatch.hpp"

#include <algorithm>

namespace korvane::shell {

namespace detail {

// Example: "save_settings" with cause "expected an object of arguments." gives "The arguments of
// save_settings could not be read: expected an object of arguments."
std::string decoding_message(std::string_view command, const std::string& cause) {
    return "The arguments of " + std::string(command) + " could not be read: " + cause;
}

}  // namespace detail

void dispatch(CommandContext& context, std::string_view message, const Respond& respond) {
    dispatch(command_table(), context, message, respond);
}

void dispatch(const std::vector<Command>& table, CommandContext& context, std::string_view message,
              const Respond& respond) {
    auto parsed = parse_json(message);
    // Each early return answers exactly once and stops. Because the checks run as parse, object,
    // "cmd" string, then lookup, an unknown name is reported before its arguments are examined.
    if (!parsed) return respond(fail("The command message could not be read: " + parsed.error()));
    const Json& json = *parsed;
    if (!json.is_object()) return respond(fail("The command message must be a JSON object."));
    auto cmd = json.find("cmd");
    if (cmd == json.end() || !cmd->is_string()) return respond(fail("The command message names no command."));
    const auto& name = cmd->get_ref<const std::string&>();
    auto command = std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.name == name; });
    if (command == table.end()) return respond(fail("Unknown command \"" + name + "\"."));

    // A missing "args" and a null "args" both decode as this empty object, which NoArgs commands
    // accept. Any other non-object, such as an array, is refused.
    static const Json empty = Json::object();
    const Json* args = &empty;
    if (auto found = json.find("args"); found != json.end() && !found->is_null()) {
        if (!found->is_object())
            return respond(fail(detail::decoding_message(command->name, "expected an object of arguments.")));
        args = &*found;
    }
    // The catch covers only what call throws on this thread. Async handlers catch inside their own
    // posted task and answer kCommandAborted from there.
    try {
        command->call(context, *args, respond);
    } catch (...) {
        respond(fail(kCommandAborted));
    }
}

}  // namespace korvane::shell
