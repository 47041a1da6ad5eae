// Broker records, their JSON forms, input validation, attempt conversion and the token.
#include "broker/model.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/ids.hpp"

namespace korvane::broker {

namespace {

// These sentences are the complete text of the invalid_input failures that validate returns.
// Validate returns at its first failing check, so the order of its checks decides which sentence a
// caller sees.
constexpr std::string_view kBadUuid = "requestId must be a UUID.";
constexpr std::string_view kBadBasics = "Invalid resource or fileCount. Send metadata only, never secrets or prompts.";
constexpr std::string_view kBadPath =
    "File resources require an absolute macOS path or Windows drive path without dot segments, repeated "
    "separators, wildcards, short-name aliases, or alternate streams.";
constexpr std::string_view kNoFiles = "File actions must declare at least one file.";
constexpr std::string_view kBadCommand = "Shell resource must be the literal 'command'; do not send raw commands.";
constexpr std::string_view kBadTransfer =
    "Transfer resource must be 'outbound'; do not send payloads or credential-bearing URLs.";

// A file kind's resource must be an absolute path. LaunchExecutable is a file kind, but validate's
// at-least-one-file check leaves it out, so a launch may declare a fileCount of zero.
bool is_file_kind(ActionKind kind) {
    return kind == ActionKind::ReadFile || kind == ActionKind::DeleteFiles || kind == ActionKind::ModifyFiles ||
           kind == ActionKind::LaunchExecutable;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An absolute Windows drive path without streams, repeated separators, wildcards, short-name
// aliases or dot segments. `raw` may use either separator.
bool valid_drive_path(std::string_view raw) {
    // The checks run on a copy in which every '/' becomes '\', so "C:/a/b" and "C:\a\b" are judged
    // alike.
    std::string copy(raw);
    for (char& c : copy)
        if (c == '/') c = '\\';
    // The path must begin with a letter, a colon and a separator, so "C:" and "C:x" fail. The size
    // test also keeps copy[2] in range.
    if (copy.size() <= 2 || !is_ascii_letter(copy[0]) || copy[1] != ':' || copy[2] != '\\') return false;
    const std::string_view rest = std::string_view(copy).substr(3);
    // Any colon after the drive prefix fails, which rejects stream names such as "C:\a.txt:s".
    if (rest.find(':') != std::string_view::npos) return false;
    // This search covers the whole normalised copy, so the mixed prefix "C:/\x" fails once it
    // becomes "C:\\x".
    if (copy.find("\\\\") != std::string::npos) return false;
    if (rest.find_first_of("*?<>|\"~") != std::string_view::npos) return false;
    // Here start is 2, and each pass takes the text between one separator and the next. For
    // "C:\a\..\b" the pieces are "a", "..", "b", and the path fails on "..". A trailing separator
    // yields an empty piece, which passes.
    std::size_t start = copy.find('\\');  // the first piece is the drive
    while (start != std::string::npos) {
        std::size_t end = copy.find('\\', start + 1);
        std::string_view piece =
            std::string_view(copy).substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
        if (piece == "." || piece == "..") return false;
        // A piece ending in a space or a dot fails, so "C:\dir.\x" is rejected but "C:\a.txt" is
        // not.
        if (!piece.empty() && (piece.back() == ' ' || piece.back() == '.')) return false;
        start = end;
    }
    return true;
}

}  // namespace

OJson PermissionInput::to_json() const {
    OJson j = OJson::object();
    j["requestId"] = request_id;
    j["kind"] = to_ojson(kind);
    j["resource"] = resource;
    j["fileCount"] = file_count;
    return j;
}

// Only this reader and no other from_json here calls reader.done() after reading its fields.
Result<PermissionInput> PermissionInput::from_json(const Json& j) {
    KORVANE_ASSIGN(auto reader, ObjectReader::open(j));
    PermissionInput input;
    KORVANE_ASSIGN(input.request_id, reader.get<std::string>("requestId"));
    KORVANE_ASSIGN(input.kind, reader.get<ActionKind>("kind"));
    KORVANE_ASSIGN(input.resource, reader.get<std::string>("resource"));
    KORVANE_ASSIGN(input.file_count, reader.get<std::uint32_t>("fileCount"));
    KORVANE_TRY(reader.done());
    return input;
}

OJson IntegrationClient::to_json() const {
    OJson j = OJson::object();
    j["id"] = id;
    j["name"] = name;
    j["createdAt"] = created_at;
    j["revoked"] = revoked;
    return j;
}

OJson IntegrationAllowRule::to_json() const {
    OJson j = OJson::object();
    j["clientId"] = client_id;
    j["clientName"] = client_name;
    j["kind"] = std::string(enum_text(kind));
    j["resource"] = resource;
    j["fileCount"] = file_count;
    // A missing created_at is written as JSON null, so the key is always present.
    j["createdAt"] = created_at ? OJson(*created_at) : OJson(nullptr);
    return j;
}

Result<IntegrationClient> IntegrationClient::from_json(const Json& j) {
    KORVANE_ASSIGN(auto reader, ObjectReader::open(j));
    IntegrationClient client;
    KORVANE_ASSIGN(client.id, reader.get<std::string>("id"));
    KORVANE_ASSIGN(client.name, reader.get<std::string>("name"));
    KORVANE_ASSIGN(client.created_at, reader.get<std::string>("createdAt"));
    KORVANE_ASSIGN(client.revoked, reader.get<bool>("revoked"));
    return client;
}

OJson Enrollment::to_json() const {
    OJson j = OJson::object();
    j["client"] = client.to_json();
    j["token"] = token;
    return j;
}

Result<Enrollment> Enrollment::from_json(const Json& j) {
    KORVANE_ASSIGN(auto reader, ObjectReader::open(j));
    Enrollment enrollment;
    KORVANE_ASSIGN(enrollment.client, reader.get<IntegrationClient>("client"));
    KORVANE_ASSIGN(enrollment.token, reader.get<std::string>("token"));
    return enrollment;
}

// The keys written here match the keys that from_json below reads, so a dumped request can be read
// back. The choice key is read as an optional Choice.
OJson PermissionRequest::to_json() const {
    OJson j = OJson::object();
    j["id"] = id;
    j["clientId"] = client_id;
    j["requestId"] = request_id;
    j["createdAt"] = created_at;
    j["expiresAt"] = expires_at;
    j["state"] = to_ojson(state);
    j["attempt"] = attempt.to_json();
    j["assessment"] = assessment.to_json();
    j["reason"] = reason;
    j["choice"] = to_ojson(choice);
    return j;
}

Result<PermissionRequest> PermissionRequest::from_json(const Json& j) {
    KORVANE_ASSIGN(auto reader, ObjectReader::open(j));
    PermissionRequest r;
    KORVANE_ASSIGN(r.id, reader.get<std::string>("id"));
    KORVANE_ASSIGN(r.client_id, reader.get<std::string>("clientId"));
    KORVANE_ASSIGN(r.request_id, reader.get<std::string>("requestId"));
    KORVANE_ASSIGN(r.created_at, reader.get<std::string>("createdAt"));
    KORVANE_ASSIGN(r.expires_at, reader.get<std::int64_t>("expiresAt"));
    KORVANE_ASSIGN(r.state, reader.get<RequestState>("state"));
    KORVANE_ASSIGN(r.attempt, reader.get<Attempt>("attempt"));
    KORVANE_ASSIGN(r.assessment, reader.get<Assessment>("assessment"));
    KORVANE_ASSIGN(r.reason, reader.get<std::string>("reason"));
    KORVANE_ASSIGN(r.choice, reader.get<std::optional<Choice>>("choice"));
    return r;
}

namespace {

Failure invalid(std::string_view sentence) { return fail(FailureCode::invalid_input, std::string(sentence)); }

}  // namespace

// The UUID check comes first, so a request with both a bad requestId and a bad resource reports
// kBadUuid.
Result<void> validate(const PermissionInput& input) {
    if (!parse_uuid(input.request_id)) return invalid(kBadUuid);

    const std::string& resource = input.resource;
    // Only the emptiness test uses the trimmed resource. The size limit, the control-character
    // check and the stored value all use the resource as sent.
    if (trim_white_space(resource).empty() || resource.size() > kMaxResourceBytes || has_control_characters(resource) ||
        input.file_count > kMaxFileCount)
        return invalid(kBadBasics);

    // A file resource is accepted if it passes either path check, POSIX or Windows drive.
    if (is_file_kind(input.kind) && !valid_posix_path(resource) && !valid_drive_path(resource))
        return invalid(kBadPath);

    if ((input.kind == ActionKind::ReadFile || input.kind == ActionKind::DeleteFiles ||
         input.kind == ActionKind::ModifyFiles) &&
        input.file_count < 1)
        return invalid(kNoFiles);

    // Shell and PowerShell resources must be exactly "command", compared case-sensitively and
    // without trimming.
    if ((input.kind == ActionKind::Shell || input.kind == ActionKind::PowerShell) && resource != "command")
        return invalid(kBadCommand);

    if (input.kind == ActionKind::OutboundTransfer && resource != "outbound") return invalid(kBadTransfer);

    return ok();
}

// The fields are copied straight from the input, and agent is supplied by the caller. Shell,
// PowerShell and outbound transfers are marked suspicious, and known_executable is always false
// here.
Attempt attempt(const PermissionInput& input, const std::string& agent) {
    Attempt a;
    a.agent = agent;
    a.kind = input.kind;
    a.resource = input.resource;
    a.file_count = input.file_count;
    a.suspicious = input.kind == ActionKind::PowerShell || input.kind == ActionKind::Shell ||
                   input.kind == ActionKind::OutboundTransfer;
    a.known_executable = false;
    return a;
}

// The key is the value parse_uuid returns, or an empty string when parsing fails.
std::string request_key(const PermissionInput& input) { return parse_uuid(input.request_id).value_or(""); }

// The result is the dumped three-element JSON array of the kind text, resource_key(resource) and
// file_count. Equal values give equal strings, so the fingerprint can be compared as an identity
// for the metadata.
std::string fingerprint(ActionKind kind, std::string_view resource, std::uint32_t file_count) {
    OJson j = OJson::array();
    j.push_back(std::string(enum_text(kind)));
    j.push_back(resource_key(resource));
    j.push_back(file_count);
    return dump(j);
}

// Two fresh UUIDs are joined with every hyphen removed. A standard 36-character UUID leaves 32
// characters, so the token is then 64 characters. A failure from new_uuid is returned as it is.
Result<std::string> new_token() {
    std::string token;
    for (int i = 0; i < 2; ++i) {
        KORVANE_ASSIGN(const std::string uuid, new_uuid());
        for (char c : uuid)
            if (c != '-') token += c;
    }
    return token;
}

// The SHA-256 hex digest of the token.
std::string token_hash(std::string_view token) { return sha256_hex(token); }

// The busy, constraint, corrupt and full codes are kept, and every other code becomes storage. The
// message is always kStorageFailed, and the detail is the fault's cause, or its message when the
// cause is empty.
Failure db_error(const Failure& fault) {
    switch (fault.code) {
        case FailureCode::busy:
        case FailureCode::constraint:
        case FailureCode::corrupt:
        case FailureCode::full:
            return fail(fault.code, std::string(kStorageFailed), fault.cause.empty() ? fault.message : fault.cause);
        default:
            return fail(FailureCode::storage, std::string(kStorageFailed),
                        fault.cause.empty() ? fault.message : fault.cause);
    }
}

}  // namespace korvane::broker
