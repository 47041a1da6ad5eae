// Reading and writing preferences.json.
#include "shell/preferences.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/private_file.hpp"

namespace korvane::shell {

OJson Preferences::to_json() const {
    OJson out = OJson::object();
    out["notifications"] = notifications;
    out["startServiceAtLaunch"] = start_service_at_launch;
    // An unset value is written as JSON null, so a saved file keeps "not asked yet" apart from
    // false.
    out["closeToBackground"] = close_to_background ? OJson(*close_to_background) : OJson(nullptr);
    return out;
}

// The three values are read in turn and reader.done() must then succeed; the first failure is
// returned, and load_preferences reports it as the cause of a damaged file.
Result<Preferences> Preferences::from_json(const Json& json) {
    KORVANE_ASSIGN(auto reader, ObjectReader::open(json));
    Preferences out;
    KORVANE_ASSIGN(out.notifications, reader.get<bool>("notifications"));
    KORVANE_ASSIGN(out.start_service_at_launch, reader.get<bool>("startServiceAtLaunch"));
    KORVANE_ASSIGN(out.close_to_background, reader.get<std::optional<bool>>("closeToBackground"));
    KORVANE_TRY(reader.done());
    return out;
}

Result<Preferences> load_preferences(const std::filesystem::path& file) {
    std::error_code ec;
    // With an error code, exists returns false on error as well, so a path whose state cannot be
    // checked also yields the defaults.
    if (!std::filesystem::exists(file, ec)) return Preferences{};
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // Copying through rdbuf does not change in's state, so this catches a file that exists but
    // could not be opened; an empty file passes here and then fails as damaged JSON.
    if (!in && !in.eof()) return fail("The preferences file " + file.string() + " could not be read.");
    auto read = from_json_text<Preferences>(text.str());
    if (!read) return fail("The preferences file " + file.string() + " is damaged: " + read.error());
    return read;
}

Result<void> save_preferences(const std::filesystem::path& file, const Preferences& preferences) {
    // Writes the compact JSON with a trailing newline, readable and writable by the owner only.
    return platform::replace_file(file, dump(preferences.to_json()) + "\n", 0600);
}

}  // namespace korvane::shell
