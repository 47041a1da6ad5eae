// The policy records shared by the core, the store and the interface, their compact ordered
// JSON forms and strict readers, settings validation and the comparison keys for names and paths.
// Plain values and pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/utf8.hpp"  // trim_white_space, has_control_characters: used with these records

namespace korvane {

enum class ProtectionLevel { Balanced, Strict };
// The order matters: bands rise with the score.
enum class Risk { Safe, Caution, Dangerous, Critical };
enum class Outcome { Allowed, Blocked };
enum class Choice { AllowOnce, AlwaysAllow, Block };
enum class ActionKind { ReadFile, DeleteFiles, ModifyFiles, PowerShell, Shell, LaunchExecutable, OutboundTransfer };

template <>
struct EnumNames<ProtectionLevel> {
    static constexpr std::array<std::string_view, 2> names{"balanced", "strict"};
};
template <>
struct EnumNames<Risk> {
    static constexpr std::array<std::string_view, 4> names{"SAFE", "CAUTION", "DANGEROUS", "CRITICAL"};
};
template <>
struct EnumNames<Outcome> {
    static constexpr std::array<std::string_view, 2> names{"ALLOWED", "BLOCKED"};
};
template <>
struct EnumNames<Choice> {
    static constexpr std::array<std::string_view, 3> names{"ALLOW_ONCE", "ALWAYS_ALLOW", "BLOCK"};
};
template <>
struct EnumNames<ActionKind> {
    static constexpr std::array<std::string_view, 7> names{
        "read_file", "delete_files", "modify_files", "power_shell", "shell", "launch_executable", "outbound_transfer"};
};

// The user's policy. Entries are kept exactly as typed; comparisons use their normalize keys.
struct Settings {
    std::vector<std::string> protected_folders;
    std::vector<std::string> trusted_applications;
    std::vector<std::string> blocked_applications;
    ProtectionLevel protection_level = ProtectionLevel::Balanced;

    OJson to_json() const;
    // Strict: all four members required, any other member refused.
    static Result<Settings> from_json(const Json& j);
    // Success, or exactly one of the five user-facing validation sentences.
    Result<void> validate() const;

    bool operator==(const Settings&) const = default;
};

// The seed policy of a new database: two demo folders, empty application lists, balanced.
Settings default_settings();

// Same as settings.validate(). Errors about protected folders begin with "Line N: ", N counting
// the folders from 1.
Result<void> validate(const Settings& settings);

// The sentence after "Line N: " for a protected folder that is not an absolute path.
inline constexpr std::string_view kFolderPathMessage =
    "Protected folders must be absolute paths, such as /home/you/Finance or ~/Finance, without . or .. segments.";

// `settings` with each protected folder "~" or "~/…" expanded against `home` (an absolute path;
// trailing "/" ignored); every other entry, "~user" included, is kept exactly as typed.
Settings expand_home(Settings settings, std::string_view home);

// One agent action to be judged.
struct Attempt {
    std::string agent;
    ActionKind kind = ActionKind::ReadFile;
    std::string resource;
    std::uint32_t file_count = 0;
    bool suspicious = false;
    bool known_executable = false;

    OJson to_json() const;
    // Strict: all six members required, any other member refused.
    static Result<Attempt> from_json(const Json& j);

    bool operator==(const Attempt&) const = default;
};

// The engine's verdict.
struct Assessment {
    Risk risk = Risk::Safe;
    std::uint8_t score = 0;
    std::string explanation;

    OJson to_json() const;
    // Members not listed are ignored.
    static Result<Assessment> from_json(const Json& j);

    bool operator==(const Assessment&) const = default;
};

// One judged attempt as stored and shown.
struct SecurityEvent {
    std::string id;         // random UUID v4, lower-case hyphenated
    std::string timestamp;  // RFC 3339, UTC, "+00:00"
    Attempt attempt;
    Assessment assessment;
    Outcome outcome = Outcome::Allowed;
    std::string decision_reason;
    std::optional<Choice> user_choice;  // written as null until the user decides
    bool simulated = false;

    OJson to_json() const;
    // Members not listed are ignored.
    static Result<SecurityEvent> from_json(const Json& j);

    bool operator==(const SecurityEvent&) const = default;
};

// The dashboard view.
struct Snapshot {
    std::vector<SecurityEvent> events;  // newest first
    Settings settings;
    std::uint64_t allow_rule_count = 0;

    OJson to_json() const;
    // Members not listed are ignored; the nested settings are read strictly.
    static Result<Snapshot> from_json(const Json& j);

    bool operator==(const Snapshot&) const = default;
};

// The comparison key of an application, folder or resource: Unicode white space trimmed,
// "/" turned into "\", trailing "\" removed, full Unicode lower-casing.
// Invalid UTF-8 is decoded with replacement characters.
std::string normalize(std::string_view text);

// The resource key of integration allow rules: a POSIX path ("/..." ) keeps its case and inner
// text and only loses trailing "/"; anything else gets its normalize key.
std::string resource_key(std::string_view text);

// True for an acceptable absolute macOS path: "/" plus at least one byte, no "//", no backslash,
// no control character, no "." or ".." segment.
bool valid_posix_path(std::string_view text);

}  // namespace korvane
