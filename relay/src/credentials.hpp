// Bearer credentials and pairing codes: their forms, the phone's credential derived from a code
// with the protocol's relay label, and the hash under which the relay keeps a credential.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace korvane::relay {

// 43 characters of A–Z, a–z, 0–9, "-" and "_" (32 bytes in base64url without padding).
bool is_credential(std::string_view text);

// The credential of an "Authorization: Bearer …" header value, or nullopt for any other form.
std::optional<std::string_view> bearer_credential(std::string_view authorization);

// The 32 raw bytes of SHA-256 over the credential's text: the only form the relay stores.
std::string credential_hash(std::string_view credential);

// A pairing code without spaces and hyphens, in lower case; nullopt unless 32 hex digits remain.
std::optional<std::string> normalize_code(std::string_view code);

// The phone's credential: base64url of SHA-256 over the relay label followed by the code.
std::string phone_credential(std::string_view normalized_code);

// A fresh desktop credential: 32 random bytes in base64url.
Result<std::string> new_credential();

// A fresh pairing code: 128 random bits as 32 lower-case hex digits.
Result<std::string> new_code();

// A compact JWE as the relay accepts it: 1..32768 characters, exactly four ".", base64url otherwise.
bool is_compact_jwe(std::string_view text);
inline constexpr std::size_t kMaxEnvelope = 32768;

}  // namespace korvane::relay
