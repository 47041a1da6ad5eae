/*
 * Implements the credential and pairing-code forms declared in the header. It provides a strict
 * 43-character base64url check, extraction of a bearer token from an Authorization value, and raw
 * SHA-256 hashing of a credential. It also normalizes a typed pairing code, derives the phone's
 * credential from it, generates fresh credentials and codes from random bytes, and checks the
 * shape of compact JWE envelopes.
 */
#include "credentials.hpp"

#include <algorithm>

#include "core/ids.hpp"
#include "protocol/labels.hpp"

namespace korvane::relay {

namespace {
bool base64url_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
}  // namespace

bool is_credential(std::string_view text) {
    return text.size() == 43 && std::all_of(text.begin(), text.end(), base64url_char);
}

std::optional<std::string_view> bearer_credential(std::string_view value) {
    constexpr std::string_view kScheme = "Bearer ";
    // The scheme must match exactly, with one space. "bearer x" and "Bearer  x" are both refused,
    // because the rest must then be exactly a credential.
    if (value.substr(0, kScheme.size()) != kScheme) return std::nullopt;
    value.remove_prefix(kScheme.size());
    if (!is_credential(value)) return std::nullopt;
    return value;
}

std::string credential_hash(std::string_view credential) {
    const auto digest = sha256(credential);
    return std::string(digest.begin(), digest.end());
}

std::optional<std::string> normalize_code(std::string_view code) {
    std::string out;
    for (char c : code) {
        // Hyphens and whitespace are skipped wherever they occur, and A-F is lowered. So
        // "ABCD-EF01 ..." becomes "abcdef01...". Any other character rejects the whole code.
        if (c == '-' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') continue;
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
        out.push_back(c);
    }
    // Exactly 32 hex digits must remain, matching the 16 random bytes that new_code turns into
    // hex.
    if (out.size() != 32) return std::nullopt;
    return out;
}

// Expects a code already passed through normalize_code. Spacing or case differences then cannot
// make the desktop and the phone derive different credentials.
std::string phone_credential(std::string_view normalized_code) {
    std::string input(protocol::kRelayLabel);
    input.append(normalized_code);
    const auto digest = sha256(input);
    return base64url_encode(digest.data(), digest.size());
}

Result<std::string> new_credential() {
    KORVANE_ASSIGN(const auto bytes, random_bytes(32));
    return base64url_encode(bytes.data(), bytes.size());
}

Result<std::string> new_code() {
    KORVANE_ASSIGN(const auto bytes, random_bytes(16));
    return hex_lower(bytes);
}

bool is_compact_jwe(std::string_view text) {
    if (text.empty() || text.size() > kMaxEnvelope) return false;
    // Exactly four dots gives five parts, but a part may be empty. The character check below then
    // excludes padding "=" and anything outside base64url.
    if (std::count(text.begin(), text.end(), '.') != 4) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c == '.' || base64url_char(c); });
}

}  // namespace korvane::relay
