// Monitoring records: JSON forms, strict readers and candidate-name validation.
#include "monitor/records.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <set>

#include "core/utf8.hpp"

namespace korvane::monitor {

namespace {

// Ill-formed UTF-8 becomes U+FFFD in the ICU string.
icu::UnicodeString to_unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// A name that is not a bare executable file name: control characters, path and shell
// metacharacters, surrounding white space, "." and "..".
bool acceptable_name(std::string_view lower) {
    // The 128 limit counts bytes of the lower-cased UTF-8, not characters: 43 three-byte
    // characters (129 bytes) are refused.
    if (lower.empty() || lower.size() > 128 || lower == "." || lower == "..") return false;
    auto u = to_unicode(lower);
    // Walks code points: char32At reads the whole code point at i, and U16_LENGTH advances by one
    // or two UTF-16 units, so surrogate pairs are checked as one character.
    for (int32_t i = 0; i < u.length();) {
        UChar32 c = u.char32At(i);
        if (is_control_code_point(static_cast<char32_t>(c))) return false;
        // Path separators, the drive colon, wildcards, quotes, redirection and pipe characters are
        // all refused.
        switch (c) {
            case '\\':
            case '/':
            case ':':
            case '*':
            case '?':
            case '"':
            case '<':
            case '>':
            case '|':
                return false;
            default:
                break;
        }
        i += U16_LENGTH(c);
    }
    // Only the ends are tested: " codex" and "codex " are refused, while "my agent" with an inner
    // space passes.
    if (u.length() > 0 && (u_isUWhiteSpace(u.char32At(0)) || u_isUWhiteSpace(u.char32At(u.length() - 1)))) return false;
    return true;
}

}  // namespace

std::string lower_case(std::string_view text) {
    // ASCII fast path: only A to Z change and the length stays the same; other text goes through
    // ICU's root-locale lower-casing, whose output can be longer than its input.
    if (is_ascii(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    auto u = to_unicode(text);
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

OJson MonitoringConfig::to_json() const {
    OJson j = OJson::object();
    j["agentNames"] = to_ojson(agent_names);
    return j;
}

Result<MonitoringConfig> MonitoringConfig::from_json(const Json& j) {
    KORVANE_ASSIGN(auto r, ObjectReader::open(j));
    MonitoringConfig c;
    KORVANE_ASSIGN(c.agent_names, r.get<std::vector<std::string>>("agentNames"));
    KORVANE_TRY(r.done());
    return c;
}

Result<void> MonitoringConfig::validate() const {
    // The count is checked before any name, so 51 names fail with this sentence even if all are
    // valid.
    if (agent_names.size() > 50) return fail("At most 50 process names are supported.");
    std::set<std::string, std::less<>> seen;
    for (const auto& name : agent_names) {
        // Names are compared lower-cased but stored as entered: "Codex" and "CODEX" are
        // duplicates, while "codex" and "codex.exe" are two names.
        std::string lower = lower_case(name);
        // An unacceptable name and a duplicate get the same sentence.
        if (!acceptable_name(lower) || !seen.insert(lower).second)
            return fail("Use unique executable basenames, such as codex or codex.exe.");
    }
    return ok();
}

// Members are written in this order: pid, startedAt, name, executable.
OJson ProcessIdentity::to_json() const {
    OJson j = OJson::object();
    j["pid"] = pid;
    j["startedAt"] = started_at;
    j["name"] = name;
    j["executable"] = to_ojson(executable);
    return j;
}

// Each member is read with its exact type; the first missing or mistyped member, or a leftover one
// at done(), fails the whole read.
Result<ProcessIdentity> ProcessIdentity::from_json(const Json& j) {
    KORVANE_ASSIGN(auto r, ObjectReader::open(j));
    ProcessIdentity p;
    KORVANE_ASSIGN(p.pid, r.get<std::uint32_t>("pid"));
    KORVANE_ASSIGN(p.started_at, r.get<std::uint64_t>("startedAt"));
    KORVANE_ASSIGN(p.name, r.get<std::string>("name"));
    KORVANE_ASSIGN(p.executable, r.get<std::optional<std::string>>("executable"));
    KORVANE_TRY(r.done());
    return p;
}

OJson Observation::to_json() const {
    OJson j = OJson::object();
    j["timestamp"] = timestamp;
    j["category"] = category;
    j["resource"] = resource;
    j["actor"] = to_ojson(actor);
    j["risk"] = to_ojson(risk);
    j["explanation"] = explanation;
    return j;
}

// The nested actor is read through ProcessIdentity's reader, so its strictness applies inside the
// observation too.
Result<Observation> Observation::from_json(const Json& j) {
    KORVANE_ASSIGN(auto r, ObjectReader::open(j));
    Observation o;
    KORVANE_ASSIGN(o.timestamp, r.get<std::string>("timestamp"));
    KORVANE_ASSIGN(o.category, r.get<std::string>("category"));
    KORVANE_ASSIGN(o.resource, r.get<std::string>("resource"));
    KORVANE_ASSIGN(o.actor, r.get<std::optional<ProcessIdentity>>("actor"));
    KORVANE_ASSIGN(o.risk, r.get<Risk>("risk"));
    KORVANE_ASSIGN(o.explanation, r.get<std::string>("explanation"));
    KORVANE_TRY(r.done());
    return o;
}

// The member names here are the interface's camelCase forms of the fields.
OJson MonitorStatus::to_json() const {
    OJson j = OJson::object();
    j["supported"] = supported;
    j["running"] = running;
    j["processes"] = to_ojson(processes);
    j["watchedFolders"] = to_ojson(watched_folders);
    j["errors"] = to_ojson(errors);
    j["droppedEvents"] = dropped_events;
    j["lastScan"] = to_ojson(last_scan);
    return j;
}

Result<MonitorStatus> MonitorStatus::from_json(const Json& j) {
    KORVANE_ASSIGN(auto r, ObjectReader::open(j));
    MonitorStatus s;
    KORVANE_ASSIGN(s.supported, r.get<bool>("supported"));
    KORVANE_ASSIGN(s.running, r.get<bool>("running"));
    KORVANE_ASSIGN(s.processes, r.get<std::vector<ProcessIdentity>>("processes"));
    KORVANE_ASSIGN(s.watched_folders, r.get<std::vector<std::string>>("watchedFolders"));
    KORVANE_ASSIGN(s.errors, r.get<std::vector<std::string>>("errors"));
    KORVANE_ASSIGN(s.dropped_events, r.get<std::uint64_t>("droppedEvents"));
    KORVANE_ASSIGN(s.last_scan, r.get<std::optional<std::string>>("lastScan"));
    KORVANE_TRY(r.done());
    return s;
}

}  // namespace korvane::monitor
