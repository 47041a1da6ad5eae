// The dashboard commands over the store's dashboard operations.
#include "shell/core_commands.hpp"

#include "store/dashboard.hpp"

namespace korvane::shell {

namespace {

// Runs one dashboard operation under the store lock and writes its Snapshot after releasing it:
// the lock covers reading the rows, never the writing of the answer.
template <class Operation>
Result<JsonText> snapshot_answer(AppState& app, Operation operation) {
    auto stored = with_store(app, operation);
    if (!stored) return stored.failure();
    return snapshot_json(std::move(*stored));
}

}  // namespace

Result<SaveSettingsArgs> SaveSettingsArgs::read(const Json& json) {
    KORVANE_ASSIGN(auto reader, ObjectReader::open(json));
    SaveSettingsArgs args;
    KORVANE_ASSIGN(args.settings, reader.get<Settings>("settings"));
    return args;
}

std::vector<Command> core_commands() {
    return {
        main_command<NoArgs>("get_snapshot",
                             [](CommandContext& c, const NoArgs&) {
                                 return snapshot_answer(c.app, [](Store& store) { return snapshot(store); });
                             }),
        main_command<NoArgs>("run_simulation",
                             [](CommandContext& c, const NoArgs&) {
                                 return snapshot_answer(c.app, [](Store& store) { return simulate(store); });
                             }),
        main_command<IdChoiceArgs>("decide_event",
                                   [](CommandContext& c, const IdChoiceArgs& args) {
                                       return snapshot_answer(
                                           c.app, [&](Store& store) { return decide(store, args.id, args.choice); });
                                   }),
        main_command<SaveSettingsArgs>("save_settings",
                                       [](CommandContext& c, const SaveSettingsArgs& args) {
                                           return snapshot_answer(c.app, [&](Store& store) {
                                               return save_settings(store, args.settings);
                                           });
                                       }),
        main_command<NoArgs>("clear_allow_rules",
                             [](CommandContext& c, const NoArgs&) {
                                 return snapshot_answer(c.app, [](Store& store) { return clear_allow_rules(store); });
                             }),
    };
}

}  // namespace korvane::shell
