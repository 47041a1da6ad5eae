// The XDG autostart entry: a desktop entry in ~/.config/autostart that the session starts at login.
#include "platform/autostart.hpp"

#include <cctype>
#include <string>
#include <system_error>

#include "platform/data_dir.hpp"
#include "platform/private_file.hpp"

namespace korvane::platform {

namespace {

// The Exec key's program argument: quoted when it holds anything but plain path characters, with
// the characters the desktop entry rules reserve inside quotes escaped, then backslashes doubled
// for the string value itself.
std::string exec_argument(const std::string& path) {
    bool plain = !path.empty();
    for (char c : path)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+'))
            plain = false;
    if (plain) return path;
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

Result<std::string> own_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("The program's own path is unknown: " + ec.message() + ".");
    return path.string();
}

}  // namespace

Result<std::filesystem::path> login_start_entry() {
    KORVANE_ASSIGN(auto dir, user_config_dir());
    return dir / "autostart" / (std::string(app_identifier) + ".desktop");
}

Result<bool> login_start_enabled() {
    KORVANE_ASSIGN(auto entry, login_start_entry());
    std::error_code ec;
    return std::filesystem::exists(entry, ec);
}

Result<void> set_login_start(bool enabled) {
    KORVANE_ASSIGN(auto entry, login_start_entry());
    if (!enabled) return remove_file(entry);
    KORVANE_ASSIGN(auto program, own_executable());
    std::string text =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Korvane\n"
        "Comment=Local-first AI agent permissions and native activity monitoring\n"
        "Exec=" +
        exec_argument(program) +
        " --background\n"
        "Icon=com.korvane.desktop\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    return replace_file(entry, text, 0644);
}

}  // namespace korvane::platform
