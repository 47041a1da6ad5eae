// The desktop's own preferences, apart from the protection policy: desktop notifications, starting
// the permission service at launch, and what closing the window does. Kept as a small private
// JSON file ("preferences.json") in the data folder, replaced atomically; a missing file means
// the defaults. Whether Korvane starts at login is the autostart entry itself, not a stored flag.
#pragma once

#include <filesystem>
#include <optional>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korvane::shell {

struct Preferences {
    bool notifications = true;             // "notifications": a desktop notification per waiting request
    bool start_service_at_launch = false;  // "startServiceAtLaunch": the permission service starts with the app
    // "closeToBackground": what closing the window does while protection is on; unset until the
    // user has answered the question once.
    std::optional<bool> close_to_background;

    OJson to_json() const;
    static Result<Preferences> from_json(const Json& json);
};

// Reads the preferences; a missing file gives the defaults. The failure names the file.
Result<Preferences> load_preferences(const std::filesystem::path& file);

// Replaces the file atomically (mode 0600).
Result<void> save_preferences(const std::filesystem::path& file, const Preferences& preferences);

}  // namespace korvane::shell
