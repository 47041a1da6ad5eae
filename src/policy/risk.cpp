// Rule-based scoring and the allow/block policy.
#include "policy/risk.hpp"

#include <algorithm>
#include <array>

namespace korvane {

// The folder must match exactly or be followed by a backslash. "c:\windows" contains
// "c:\windows\x" but not "c:\windowsapps\x".
bool beneath(std::string_view path_key, std::string_view folder_key) {
    if (path_key == folder_key) return true;
    return path_key.size() > folder_key.size() && path_key.substr(0, folder_key.size()) == folder_key &&
           path_key[folder_key.size()] == '\\';
}

// 24 is Safe, 25 to 59 Caution, 60 to 89 Dangerous, and 90 or more Critical. The policy's "score <
// 60" cut is therefore the Dangerous boundary.
Risk risk_band(std::uint8_t score) {
    if (score < 25) return Risk::Safe;
    if (score < 60) return Risk::Caution;
    if (score < 90) return Risk::Dangerous;
    return Risk::Critical;
}

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Environment files, keychains and cookies, SSH folders and the usual credential stores.
bool credential_indicator(std::string_view key) {
    // The last segment is the text after the final backslash, or the whole key when there is none.
    const auto last_separator = key.rfind('\\');
    const auto last = last_separator == std::string_view::npos ? key : key.substr(last_separator + 1);
    // Only the exact name ".env" or a name beginning ".env." matches: ".env.local" matches,
    // ".envrc" does not.
    if (last == ".env" || (last.size() >= 5 && starts_with(last, ".env."))) return true;
    // Separators are needed on both sides, so a key that ends at "\library\keychains" itself does
    // not match here.
    if (contains(key, "\\library\\keychains\\") || contains(key, "\\library\\cookies\\")) return true;
    std::size_t start = 0;
    while (true) {
        const auto end = key.find('\\', start);
        const auto segment = key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // A whole segment must be ".ssh". A name like "my.ssh.txt" does not match.
        if (segment == ".ssh") return true;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // These are plain substrings of an already lower-cased key, so the words must stay lower case.
    // "my_api_keys.txt" matches "api_key".
    static constexpr std::array<std::string_view, 7> words{"api_key",     "api-key", "credentials", "login data",
                                                           "logins.json", "key4.db", "local state"};
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return contains(key, w); });
}

// The POSIX prefixes are compared on the raw text, case-sensitively; the Windows folders on the key.
bool system_indicator(std::string_view raw, std::string_view key) {
    // The raw resource is compared case-sensitively with a "/" boundary. "/usr" and "/usr/bin"
    // match; "/usrlocal" and "/USR" do not.
    static constexpr std::array<std::string_view, 6> posix{"/System", "/Library", "/usr",
                                                           "/bin",    "/sbin",    "/private/etc"};
    for (auto prefix : posix)
        if (raw == prefix || (raw.size() > prefix.size() && starts_with(raw, prefix) && raw[prefix.size()] == '/'))
            return true;
    // "c:\program files (x86)" is listed on its own because beneath needs a backslash after
    // "c:\program files", and here a space follows.
    static constexpr std::array<std::string_view, 4> windows{"c:\\windows", "c:\\program files",
                                                             "c:\\program files (x86)", "c:\\programdata"};
    return std::any_of(windows.begin(), windows.end(), [&](std::string_view f) { return beneath(key, f); });
}

// The normalize key of ASCII text, seen through the text itself so that comparing against it
// allocates nothing: the trimmed text without trailing separators, read with "/" as "\" and
// upper case as lower case. Non-ASCII text goes through normalize.
class KeyView {
public:
    // Any byte of 0x80 or more sends the whole text through normalize, and the result is then
    // compared as is. Otherwise the trimmed raw text is kept and mapped character by character in
    // prefix_of.
    explicit KeyView(std::string_view raw) {
        for (unsigned char c : raw)
            if (c >= 0x80) {
                owned_ = normalize(raw);
                text_ = owned_;
                return;
            }
        // These are ASCII space and the controls from tab to carriage return.
        auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
        while (!raw.empty() && space(raw.front())) raw.remove_prefix(1);
        while (!raw.empty() && space(raw.back())) raw.remove_suffix(1);
        while (!raw.empty() && (raw.back() == '/' || raw.back() == '\\')) raw.remove_suffix(1);
        // For ASCII input, text_ views the caller's string, so a KeyView must not outlive the
        // string it was built from.
        text_ = raw;
        mapped_ = true;
    }
    KeyView(const KeyView&) = delete;  // text_ may point into owned_
    KeyView& operator=(const KeyView&) = delete;

    // True when `key` begins with this key.
    bool prefix_of(std::string_view key) const {
        if (key.size() < text_.size()) return false;
        if (!mapped_) return key.substr(0, text_.size()) == text_;
        for (std::size_t i = 0; i < text_.size(); ++i) {
            char c = text_[i];
            if (c == '/')
                c = '\\';
            else if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            // The mapping is applied on the fly, so "/Home/You" matches the key "\home\you"
            // without building that string.
            if (key[i] != c) return false;
        }
        return true;
    }
    bool equals(std::string_view key) const { return key.size() == text_.size() && prefix_of(key); }
    // beneath(key, this key)
    bool contains(std::string_view key) const {
        // This is the same boundary rule as beneath, applied to the unbuilt key.
        return prefix_of(key) && (key.size() == text_.size() || key[text_.size()] == '\\');
    }

private:
    std::string owned_;
    std::string_view text_;
    bool mapped_ = false;
};

bool protected_indicator(std::string_view key, const Settings& settings) {
    // Folders are taken exactly as stored in the settings and keyed here on each call.
    for (const auto& folder : settings.protected_folders)
        if (KeyView(folder).contains(key)) return true;
    return false;
}

bool same_application(std::string_view agent_key, const std::vector<std::string>& list) {
    // Only an exact key match counts; a prefix of the agent's name is not enough.
    for (const auto& entry : list)
        if (KeyView(entry).equals(agent_key)) return true;
    return false;
}

}  // namespace

Assessment RuleEngine::assess(const Attempt& attempt, const Settings& settings) const {
    // One normalize key serves the credential, Windows-system and protected-folder checks. Only
    // the POSIX system check reads the raw text.
    const std::string key = normalize(attempt.resource);
    const ActionKind kind = attempt.kind;
    const bool changes = kind == ActionKind::DeleteFiles || kind == ActionKind::ModifyFiles;
    const bool command = kind == ActionKind::PowerShell || kind == ActionKind::Shell;

    // 5 is the Safe score given when nothing at all matches.
    std::uint8_t score = 5;
    Assessment out;
    auto add = [&](std::string_view reason) {
        if (!out.explanation.empty()) out.explanation += ' ';
        out.explanation += reason;
    };
    auto raise = [&](std::uint8_t to) { score = std::max(score, to); };

    if (credential_indicator(key)) {
        add("Credential resource: environment secrets, API keys, SSH keys, or browser credentials.");
        // Assigned, not raised: credential access sets the score to 95 whatever came before.
        score = 95;
    }
    if (changes && system_indicator(attempt.resource, key)) {
        add("Attempt to change a system resource.");
        // Coming after the credential check, a change to a system resource sets 98 even for a
        // credential file.
        score = 98;
    }
    if (protected_indicator(key, settings)) {
        add("Resource is inside a user-protected folder.");
        // Raised, so a protected-folder hit never lowers an earlier 95 or 98.
        raise(70);
    }

    // Only the first matching branch of this chain applies, so a single attempt adds at most one
    // of these reasons.
    if (kind == ActionKind::DeleteFiles && attempt.file_count >= 10) {
        add("Mass file deletion threshold reached (10 files).");
        // For example, deleting 150 files inside a protected folder raises 70 to 95, giving
        // Critical. Deleting 12 files elsewhere gives 80, which is Dangerous.
        raise(attempt.file_count >= 100 ? 95 : 80);
    } else if (kind == ActionKind::ModifyFiles && attempt.file_count >= 20) {
        add("Bulk file modification threshold reached (20 files).");
        raise(75);
    } else if (command && attempt.suspicious) {
        add("Command execution requires review; command contents are not inspected.");
        raise(90);
    } else if (kind == ActionKind::LaunchExecutable && !attempt.known_executable) {
        add("Executable identity is unknown.");
        raise(65);
    } else if (kind == ActionKind::OutboundTransfer && attempt.suspicious) {
        add("Outbound transfer requires review; payloads are not inspected.");
        raise(95);
    }

    // Reached only when no reason was added. A plain Shell command that is not suspicious gets 35
    // (Caution), and a plain read stays at 5.
    if (out.explanation.empty()) {
        if (changes || command || kind == ActionKind::OutboundTransfer) {
            add("Action changes data, runs a command, or transfers data; review its scope.");
            score = 35;
        } else {
            add("No configured risk indicators matched this action.");
        }
    }

    out.score = score;
    out.risk = risk_band(score);
    return out;
}

PolicyDecision policy(const Attempt& attempt, const Assessment& assessment, const Settings& settings,
                      bool allow_rule_matches) {
    const std::string agent = normalize(attempt.agent);
    // A block by name comes before any allow rule or score, so a blocked agent is refused even
    // when a rule matches exactly.
    if (same_application(agent, settings.blocked_applications))
        return {Outcome::Blocked, "Application is explicitly blocked; this takes precedence over allow rules."};
    if (allow_rule_matches) return {Outcome::Allowed, "An exact agent/action/resource allow rule matched."};
    // Scores of 60 and above are blocked whatever the trust lists say. Below 60 the band is Safe
    // or Caution.
    if (assessment.score < 60) {
        // For example, in Strict mode an untrusted agent's plain Shell command (score 35, Caution)
        // is blocked. The same command from a trusted agent, or in Balanced mode, is allowed.
        if (settings.protection_level == ProtectionLevel::Strict && assessment.risk == Risk::Caution &&
            !same_application(agent, settings.trusted_applications))
            return {Outcome::Blocked, "Strict mode blocks caution-level actions from untrusted applications."};
        return {Outcome::Allowed, "Action permitted by current policy."};
    }
    return {Outcome::Blocked, "High-risk action blocked by policy."};
}

}  // namespace korvane
