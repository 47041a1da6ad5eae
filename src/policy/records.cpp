// Policy records: JSON forms, strict readers, settings validation and comparison keys.
#include "policy/records.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <unordered_set>

namespace korvane {

// ---- JSON forms -------------------------------------------------------------------------

OJson Settings::to_json() const {
    // Member order here is the order of the written object. The keys are the camelCase names that
    // from_json requires, so a rename must change both functions.
    OJson j = OJson::object();
    j["protectedFolders"] = to_ojson(protected_folders);
    j["trustedApplications"] = to_ojson(trusted_applications);
    j["blockedApplications"] = to_ojson(blocked_applications);
    j["protectionLevel"] = to_ojson(protection_level);
    return j;
}

Result<Settings> Settings::from_json(const Json& j) {
    // Each assignment returns the reader's failure at once, so the first missing or ill-typed
    // member ends the read.
    KORVANE_ASSIGN(auto r, ObjectReader::open(j));
    Settings s;
    KORVANE_ASSIGN(s.protected_folders, r.get<std::vector<std::string>>("protectedFolders"));
    KORVANE_ASSIGN(s.trusted_applications, r.get<std::vector<std::string>>("trustedApplications"));
    KORVANE_ASSIGN(s.blocked_applications, r.get<std::vector<std::string>>("blockedApplications"));
    KORVANE_ASSIGN(s.protection_level, r.get<ProtectionLevel>("protectionLevel"));
    // This is what makes the read strict: done() refuses any member that the four gets above did
    // not take.
    KORVANE_TRY(r.done());
    return s;
}

Result<void> Settings::validate() const { return korvane::validate(*this); }

Settings default_settings() {
    Settings s;
    // These drive-letter folders pass validate through valid_windows_drive_path, because "C:" is
    // followed by a backslash and no segment is "." or "..".
    s.protected_folders = {"C:\\Users\\Demo\\Documents\\Finance", "C:\\Users\\Demo\\Documents\\Personal"};
    s.protection_level = ProtectionLevel::Balanced;
    return s;
}

OJson Attempt::to_json() const {
    OJson j = OJson::object();
    j["agent"] = agent;
    j["kind"] = to_ojson(kind);
    j["resource"] = resource;
    j["fileCount"] = file_count;
    j["suspicious"] = suspicious;
    j["knownExecutable"] = known_executable;
    return j;
}

Result<Attempt> Attempt::from_json(const Json& j) {
    KORVANE_ASSIGN(auto r, ObjectReader::open(j));
    Attempt a;
    KORVANE_ASSIGN(a.agent, r.get<std::string>("agent"));
    KORVANE_ASSIGN(a.kind, r.get<ActionKind>("kind"));
    KORVANE_ASSIGN(a.resource, r.get<std::string>("resource"));
    KORVANE_ASSIGN(a.file_count, r.get<std::uint32_t>("fileCount"));
    KORVANE_ASSIGN(a.suspicious, r.get<bool>("suspicious"));
    KORVANE_ASSIGN(a.known_executable, r.get<bool>("knownExecutable"));
    // As with Settings, done() refuses extra members, so an Attempt must carry exactly these six.
    KORVANE_TRY(r.done());
    return a;
}

OJson Assessment::to_json() const {
    OJson j = OJson::object();
    j["risk"] = to_ojson(risk);
    j["score"] = score;
    j["explanation"] = explanation;
    return j;
}

Result<Assessment> Assessment::from_json(const Json& j) {
    KORVANE_ASSIGN(auto r, ObjectReader::open(j));
    Assessment a;
    KORVANE_ASSIGN(a.risk, r.get<Risk>("risk"));
    KORVANE_ASSIGN(a.score, r.get<std::uint8_t>("score"));
    KORVANE_ASSIGN(a.explanation, r.get<std::string>("explanation"));
    // There is no done() call here, so members beyond risk, score and explanation are ignored
    // rather than refused.
    return a;
}

OJson SecurityEvent::to_json() const {
    OJson j = OJson::object();
    j["id"] = id;
    j["timestamp"] = timestamp;
    j["attempt"] = attempt.to_json();
    j["assessment"] = assessment.to_json();
    j["outcome"] = to_ojson(outcome);
    j["decisionReason"] = decision_reason;
    j["userChoice"] = to_ojson(user_choice);
    j["simulated"] = simulated;
    return j;
}

Result<SecurityEvent> SecurityEvent::from_json(const Json& j) {
    KORVANE_ASSIGN(auto r, ObjectReader::open(j));
    SecurityEvent e;
    KORVANE_ASSIGN(e.id, r.get<std::string>("id"));
    KORVANE_ASSIGN(e.timestamp, r.get<std::string>("timestamp"));
    KORVANE_ASSIGN(e.attempt, r.get<Attempt>("attempt"));
    KORVANE_ASSIGN(e.assessment, r.get<Assessment>("assessment"));
    KORVANE_ASSIGN(e.outcome, r.get<Outcome>("outcome"));
    KORVANE_ASSIGN(e.decision_reason, r.get<std::string>("decisionReason"));
    // Read as optional, so a JSON null gives an empty user_choice, which is how an undecided event
    // is stored.
    KORVANE_ASSIGN(e.user_choice, r.get<std::optional<Choice>>("userChoice"));
    KORVANE_ASSIGN(e.simulated, r.get<bool>("simulated"));
    // There is no done() here, so extra members are ignored. The nested attempt is still read
    // strictly through Attempt::from_json.
    return e;
}

OJson Snapshot::to_json() const {
    OJson j = OJson::object();
    j["events"] = to_ojson(events);
    j["settings"] = settings.to_json();
    j["allowRuleCount"] = allow_rule_count;
    return j;
}

Result<Snapshot> Snapshot::from_json(const Json& j) {
    KORVANE_ASSIGN(auto r, ObjectReader::open(j));
    Snapshot s;
    KORVANE_ASSIGN(s.events, r.get<std::vector<SecurityEvent>>("events"));
    KORVANE_ASSIGN(s.settings, r.get<Settings>("settings"));
    KORVANE_ASSIGN(s.allow_rule_count, r.get<std::uint64_t>("allowRuleCount"));
    // The top level ignores extra members, but "settings" goes through Settings::from_json and so
    // must have exactly its four members.
    return s;
}

// ---- Keys ---------------------------------------------------------------------------------

namespace {

// Builds the same key as the Unicode path, but for ASCII only. For example, "  /Home/You/ " is
// trimmed to "/Home/You/", mapped to "\home\you\", and loses its trailing separator to become
// "\home\you". A text made only of separators, such as "/", ends up empty.
std::string normalize_ascii(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_ascii_space(text[begin])) ++begin;
    while (end > begin && is_ascii_space(text[end - 1])) --end;
    std::string out(text.substr(begin, end - begin));
    for (char& c : out) {
        if (c == '/')
            c = '\\';
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    while (!out.empty() && out.back() == '\\') out.pop_back();
    return out;
}

// Trims Unicode White_Space at both ends (code point by code point, so surrogate pairs stay whole).
icu::UnicodeString trim_white_space_utf16(const icu::UnicodeString& s) {
    // Both indexes move by whole code points, so the substring taken at the end never splits a
    // surrogate pair.
    int32_t begin = 0, end = s.length();
    while (begin < end) {
        UChar32 c = s.char32At(begin);
        if (!u_isUWhiteSpace(c)) break;
        begin += U16_LENGTH(c);
    }
    while (end > begin) {
        // When end - 1 is the second half of a pair, char32At returns the whole code point, and
        // U16_LENGTH then steps end back by two units.
        UChar32 c = s.char32At(end - 1);
        if (!u_isUWhiteSpace(c)) break;
        end -= U16_LENGTH(c);
    }
    return icu::UnicodeString(s, begin, end - begin);
}

}  // namespace

std::string normalize(std::string_view text) {
    // ASCII text takes the allocation-light path. The ICU path below applies the same steps in the
    // same order: trim, map separators, strip trailing backslashes, lower-case.
    if (is_ascii(text)) return normalize_ascii(text);
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u = trim_white_space_utf16(u);
    // Separators are unified before trailing ones are stripped, so "Docs/" and "Docs\" both become
    // "docs".
    u.findAndReplace(icu::UnicodeString(u'/'), icu::UnicodeString(u'\\'));
    int32_t end = u.length();
    while (end > 0 && u.charAt(end - 1) == u'\\') --end;
    u.truncate(end);
    // Lower-casing with the root locale gives the same key whatever the user's locale is.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string resource_key(std::string_view text) {
    // "/Users/Ann/" keeps its case and becomes "/Users/Ann", while "Docs/" has no leading slash
    // and gets the normalize key "docs". A bare "/" loses its only character and becomes "".
    if (text.empty() || text.front() != '/') return normalize(text);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

namespace {

// True when no segment of `text` split on `separator` is exactly "." or "..".
bool no_dot_segments(std::string_view text, char separator) {
    // Only whole segments count. "/a/./b" and "/a/.." give false, while "/a/.../b", "/.hidden" and
    // a trailing empty segment give true.
    std::size_t start = 0;
    while (true) {
        auto end = text.find(separator, start);
        auto segment = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (segment == "." || segment == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

bool valid_windows_drive_path(std::string_view text) {
    // At least "X:" and a separator are needed. "C:\Data" and "c:/Data" pass; "C:", "C:Data" and
    // "1:\Data" fail.
    if (text.size() < 3) return false;
    const char drive = text[0];
    if (!((drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z'))) return false;
    if (text[1] != ':' || (text[2] != '/' && text[2] != '\\')) return false;
    // Mixing both separators is allowed, so they are unified first. "C:/a\..\b" is then caught by
    // the dot-segment check.
    std::string unified(text);
    for (char& c : unified)
        if (c == '/') c = '\\';
    return no_dot_segments(unified, '\\');
}

constexpr std::size_t kMaxListEntries = 100;
// Counted in bytes of the UTF-8 text, so an entry of multi-byte characters reaches this limit with
// fewer than 512 characters.
constexpr std::size_t kMaxEntryBytes = 512;

// "Line 3: " for the third entry when `numbered` (the folders editor shows one entry per line), else "".
std::string line_prefix(bool numbered, std::size_t index) {
    return numbered ? "Line " + std::to_string(index + 1) + ": " : std::string();
}

Result<void> validate_list(const std::vector<std::string>& list, bool numbered) {
    // The list length is checked before any entry is looked at.
    if (list.size() > kMaxListEntries) return fail("Each list is limited to 100 entries.");
    std::unordered_set<std::string> keys;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& entry = list[i];
        // An entry that is empty or only white space is refused by the trim test.
        if (entry.size() > kMaxEntryBytes || has_control_characters(entry) || trim_white_space(entry).empty())
            return fail(line_prefix(numbered, i) +
                        "Entries must contain 1\u2013512 characters without control characters.");
        // Duplicates are found by normalize key, not by exact text: "~/Docs" and "~/docs/" both
        // key to "~\docs", so the second one is refused with its line named.
        if (!keys.insert(normalize(entry)).second) return fail(line_prefix(numbered, i) + "Remove duplicate entries.");
    }
    return ok();
}

}  // namespace

bool valid_posix_path(std::string_view text) {
    // "/" alone is refused because of the minimum size. "/a/" passes, since its trailing slash
    // only adds an empty segment. "/a//b" and "/a\b" fail.
    if (text.size() < 2 || text.front() != '/') return false;
    if (text.find("//") != std::string_view::npos) return false;
    if (text.find('\\') != std::string_view::npos) return false;
    if (has_control_characters(text)) return false;
    return no_dot_segments(text, '/');
}

Settings expand_home(Settings settings, std::string_view home) {
    while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
    // With home "/home/you/", the stored base becomes "/home/you". "~" turns into "/home/you",
    // "~/Finance" into "/home/you/Finance", and "~ann/x" stays unchanged. No validation happens
    // here.
    for (auto& folder : settings.protected_folders) {
        if (folder == "~")
            folder = std::string(home);
        else if (folder.size() > 1 && folder[0] == '~' && folder[1] == '/')
            folder = std::string(home) + folder.substr(1);
    }
    return settings;
}

Result<void> validate(const Settings& settings) {
    // Folder errors name the refused line, so a long list can be mended without guessing.
    KORVANE_TRY(validate_list(settings.protected_folders, true));
    // The list checks run first, so a duplicate or blank entry is reported before any path-shape
    // error.
    KORVANE_TRY(validate_list(settings.trusted_applications, false));
    KORVANE_TRY(validate_list(settings.blocked_applications, false));
    // Each folder must be either an absolute POSIX path or a drive-letter path. The first that is
    // neither is reported with its line.
    for (std::size_t i = 0; i < settings.protected_folders.size(); ++i) {
        const auto& folder = settings.protected_folders[i];
        if (!valid_posix_path(folder) && !valid_windows_drive_path(folder))
            return fail(line_prefix(true, i) + std::string(kFolderPathMessage));
    }
    std::unordered_set<std::string> trusted;
    // The clash is checked on normalize keys, so "Tool" trusted and " tool " blocked count as the
    // same application.
    for (const auto& app : settings.trusted_applications) trusted.insert(normalize(app));
    for (const auto& app : settings.blocked_applications)
        if (trusted.count(normalize(app))) return fail("An application cannot be both trusted and blocked.");
    return ok();
}

}  // namespace korvane
