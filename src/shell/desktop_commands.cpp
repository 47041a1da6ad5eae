// Preferences through the command bridge: read as one record, saved as one record.
#include "shell/desktop_commands.hpp"

#include "core/json_text.hpp"
#include "platform/autostart.hpp"
#include "shell/attention.hpp"
#include "shell/command_args.hpp"

namespace korvane::shell {

namespace {

// The preferences record arrives whole under "preferences". save_app_preferences replaces the
// current record with it rather than merging single fields.
struct PreferencesArgs {
    Preferences preferences;
    static Result<PreferencesArgs> read(const Json& json) {
        KORVANE_ASSIGN(auto reader, ObjectReader::open(json));
        PreferencesArgs args;
        KORVANE_ASSIGN(args.preferences, reader.get<Preferences>("preferences"));
        return args;
    }
};

// "keepInBackground" is required. close_window both stores it as close_to_background and passes it
// on to the window's close handler.
struct CloseArgs {
    bool keep_in_background = false;
    static Result<CloseArgs> read(const Json& json) {
        KORVANE_ASSIGN(auto reader, ObjectReader::open(json));
        CloseArgs args;
        KORVANE_ASSIGN(args.keep_in_background, reader.get<bool>("keepInBackground"));
        return args;
    }
};

// An empty preferences_file means this session has no file to write. Both commands that change
// preferences answer with this sentence before touching anything.
constexpr const char* kPreferencesNotKept = "Preferences cannot be kept in this session.";

}  // namespace

std::vector<Command> desktop_commands() {
    return {
        main_command<NoArgs>("get_waiting",
                             [](CommandContext& c, const NoArgs&) -> Result<JsonText> {
                                 // The answer comes from the count and first id stored in
                                 // live.desktop, not from reading the request queue. It therefore
                                 // reflects whatever was last stored there.
                                 return JsonText{waiting_json(c.live.desktop.waiting, c.live.desktop.first_waiting)};
                             }),
        main_command<NoArgs>(
            "get_app_preferences",
            [](CommandContext& c, const NoArgs&) -> Result<Preferences> { return c.live.desktop.preferences; }),
        main_command<NoArgs>("get_start_at_login",
                             [](CommandContext&, const NoArgs&) -> Result<bool> {
                                 // A failed read answers with its cause appended. A successful
                                 // read answers the boolean itself.
                                 auto enabled = platform::login_start_enabled();
                                 if (!enabled)
                                     return fail("The login start entry could not be read: " + enabled.error());
                                 return *enabled;
                             }),
        main_command<EnabledArgs>("set_start_at_login",
                                  [](CommandContext&, const EnabledArgs& args) -> Result<void> {
                                      if (auto done = platform::set_login_start(args.enabled); !done)
                                          return fail("Starting Korvane at login could not be changed: " +
                                                      done.error());
                                      return ok();
                                  }),
        main_command<PreferencesArgs>("save_app_preferences",
                                      [](CommandContext& c, const PreferencesArgs& args) -> Result<Preferences> {
                                          auto& desktop = c.live.desktop;
                                          if (desktop.preferences_file.empty()) return fail(kPreferencesNotKept);
                                          // The file is written before the in-memory record
                                          // changes, so a failed save leaves desktop.preferences
                                          // exactly as it was.
                                          if (auto saved = save_preferences(desktop.preferences_file, args.preferences);
                                              !saved)
                                              return fail("Preferences could not be saved: " + saved.error());
                                          desktop.preferences = args.preferences;
                                          // preferences_changed is optional. When it is set, it
                                          // runs only after the new record is in place, so it sees
                                          // the saved values.
                                          if (desktop.preferences_changed) desktop.preferences_changed();
                                          return desktop.preferences;
                                      }),
        // The answer to "keep protecting in the background?", remembered, then the window closes.
        main_command<CloseArgs>("close_window",
                                [](CommandContext& c, const CloseArgs& args) -> Result<void> {
                                    auto& desktop = c.live.desktop;
                                    if (desktop.preferences_file.empty()) return fail(kPreferencesNotKept);
                                    // Only close_to_background is changed; every other preference
                                    // is copied from the current record.
                                    Preferences next = desktop.preferences;
                                    next.close_to_background = args.keep_in_background;
                                    if (auto saved = save_preferences(desktop.preferences_file, next); !saved)
                                        return fail("Preferences could not be saved: " + saved.error());
                                    desktop.preferences = next;
                                    // The posted task captures desktop by reference and keep by
                                    // value, so live.desktop must still exist when it runs. The
                                    // new preference has already been saved and applied by then.
                                    if (desktop.close_window) {
                                        // After the answer has reached the page.
                                        c.post_to_main(
                                            [&desktop, keep = args.keep_in_background] { desktop.close_window(keep); });
                                    }
                                    return ok();
                                }),
        main_command<NoArgs>("quit_app",
                             [](CommandContext& c, const NoArgs&) -> Result<void> {
                                 auto& desktop = c.live.desktop;
                                 // Quitting closes with keep false, so the window is not kept in
                                 // the background, and no preference is saved. Without a
                                 // close_window handler, the command only answers null.
                                 if (desktop.close_window) c.post_to_main([&desktop] { desktop.close_window(false); });
                                 return ok();
                             }),
    };
}

}  // namespace korvane::shell
