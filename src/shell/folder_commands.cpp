// The folder helpers' rows of the command table.
#include "shell/folder_commands.hpp"

#include <optional>

#include "platform/data_dir.hpp"
#include "platform/folder_chooser.hpp"
#include "platform/sensitive_folders.hpp"

namespace korvane::shell {

// Each suggested folder reaches the interface as just its path and its label.
OJson SuggestedFolder::to_json() const {
    OJson out = OJson::object();
    out["path"] = path;
    out["label"] = label;
    return out;
}

namespace {

// Without a home folder the whole list fails. Otherwise the folders reported by
// existing_sensitive_folders are moved into the answer in the order given.
Result<std::vector<SuggestedFolder>> sensitive_folders() {
    KORVANE_ASSIGN(auto home, platform::home_dir());
    std::vector<SuggestedFolder> found;
    for (auto& folder : platform::existing_sensitive_folders(home))
        found.push_back({std::move(folder.path), std::move(folder.label)});
    return found;
}

}  // namespace

std::vector<Command> folder_commands() {
    return {
        main_command<NoArgs>("list_sensitive_folders",
                             [](CommandContext&, const NoArgs&) { return sensitive_folders(); }),
        // Answers later, from the chooser's response on the main thread; the event loop runs meanwhile.
        Command{"choose_folder", Runs::MainThread,
                [](CommandContext&, const Json& json, const Respond& respond) {
                    // This row is written by hand rather than through main_command because the
                    // answer comes from the chooser's callback, not from a returned Result. The
                    // argument check still runs before the chooser opens.
                    auto args = NoArgs::read(json);
                    if (!args) return respond(fail(detail::decoding_message("choose_folder", args.error())));
                    platform::choose_folder("Choose a folder to protect",
                                            [respond](Result<std::optional<std::string>> chosen) {
                                                // There are three possible answers: the chooser's
                                                // failure, null when no folder was chosen, or the
                                                // chosen path dumped as a JSON string.
                                                if (!chosen) return respond(chosen.failure());
                                                if (!*chosen) return respond(std::string("null"));
                                                respond(dump(OJson(**chosen)));
                                            });
                }},
    };
}

}  // namespace korvane::shell
