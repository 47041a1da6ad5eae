// Linux data and configuration directories: the XDG base directory rules ($XDG_DATA_HOME, else
// ~/.local/share; $XDG_CONFIG_HOME, else ~/.config).
#include "platform/data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace korvane::platform {

namespace {

// An environment value usable as a base: set, non-empty and absolute (relative ones are ignored).
std::filesystem::path absolute_env(const char* name) {
    // An empty value counts as unset, so "XDG_DATA_HOME=" falls back exactly as if the variable
    // were missing.
    const char* value = std::getenv(name);
    if (!value || !*value) return {};
    std::filesystem::path path(value);
    // A relative value such as "share" yields an empty path, which every caller reads as "no
    // usable base".
    return path.is_absolute() ? path : std::filesystem::path{};
}

std::filesystem::path find_home() {
    // An absolute $HOME wins; only otherwise is the password database entry for the real user id
    // consulted.
    auto home = absolute_env("HOME");
    if (!home.empty()) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // Success needs a zero return, a non-null `found` (zero with null means no entry) and an
    // absolute home; a 16384-byte buffer too small for the entry makes getpwuid_r fail, giving an
    // empty path.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return std::filesystem::path(found->pw_dir);
    return {};
}

}  // namespace

Result<std::filesystem::path> local_data_dir() {
    auto base = absolute_env("XDG_DATA_HOME");
    if (base.empty()) {
        auto home = find_home();
        if (home.empty()) return fail("The local data directory could not be determined: no home directory.");
        base = home / ".local" / "share";
    }
    // The application identifier is appended only here, e.g. with XDG_DATA_HOME unset and
    // HOME=/home/u: /home/u/.local/share/<app_identifier>.
    return base / app_identifier;
}

Result<std::filesystem::path> home_dir() {
    auto home = find_home();
    if (home.empty()) return fail("Your home folder could not be determined.");
    return home;
}

Result<std::filesystem::path> user_config_dir() {
    auto base = absolute_env("XDG_CONFIG_HOME");
    // Unlike local_data_dir, the configuration base is returned without the application
    // identifier.
    if (!base.empty()) return base;
    auto home = find_home();
    if (home.empty()) return fail("The configuration directory could not be determined: no home directory.");
    return home / ".config";
}

}  // namespace korvane::platform
