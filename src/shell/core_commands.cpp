// The practice commands' rows of the command table.
#include "shell/core_commands.hpp"

#include "broker/lifecycle.hpp"
#include "platform/data_dir.hpp"
#include "practice/commands.hpp"

namespace korvane::shell {

// Only "settings" is read, and its decoding into Settings belongs to the reader. Through
// main_command, a failure here becomes the "arguments of save_settings could not be read"
// sentence.
Result<SaveSettingsArgs> SaveSettingsArgs::read(const Json& json) {
    KORVANE_ASSIGN(auto reader, ObjectReader::open(json));
    SaveSettingsArgs args;
    KORVANE_ASSIGN(args.settings, reader.get<Settings>("settings"));
    return args;
}

// Every row is a main_command. Its arguments are decoded before the lambda runs, and the Result it
// returns is turned into the answer text by detail::to_answer.
std::vector<Command> core_commands() {
    return {
        main_command<NoArgs>("get_snapshot",
                             [](CommandContext& c, const NoArgs&) { return practice::get_snapshot(c.app.store); }),
        main_command<NoArgs>("run_simulation",
                             [](CommandContext& c, const NoArgs&) { return practice::run_simulation(c.app.store); }),
        main_command<IdChoiceArgs>("decide_event",
                                   [](CommandContext& c, const IdChoiceArgs& args) {
                                       // The id and choice come straight from IdChoiceArgs. What
                                       // an unknown or already decided id produces is left to
                                       // practice::decide_event.
                                       return practice::decide_event(c.app.store, args.id, args.choice);
                                   }),
        main_command<SaveSettingsArgs>("save_settings",
                                       [](CommandContext& c, const SaveSettingsArgs& args) -> Result<JsonText> {
                                           // "~" and "~/…" are stored as the absolute folders they name.
                                           auto home = platform::home_dir();
                                           // Without a home folder nothing is saved and no grant
                                           // is expired; the failure itself is the answer.
                                           if (!home) return home.failure();
                                           // A policy change voids every open grant.
                                           return practice::save_settings(c.app.store,
                                                                          expand_home(args.settings, home->string()),
                                                                          broker::expire_all_permissions);
                                       }),
        main_command<NoArgs>("clear_allow_rules",
                             [](CommandContext& c, const NoArgs&) { return practice::clear_allow_rules(c.app.store); }),
    };
}

}  // namespace korvane::shell
