// Identifiers and encodings: random version-4 UUIDs, UUID parsing of every textual form,
// base64url, SHA-256 and random bytes (OpenSSL's generator). Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace korvane {

// A random version-4 UUID in lower-case hyphenated text; fails when the secure generator does.
Result<std::string> new_uuid();

// Accepts hyphenated, 32 bare hex digits, braced "{…}" and "urn:uuid:" forms in any case;
// returns the lower-case hyphenated text, or nullopt.
std::optional<std::string> parse_uuid(std::string_view text);

// `n` bytes from the operating system's secure generator, or its failure as a value.
Result<std::vector<std::uint8_t>> random_bytes(std::size_t n);

std::string hex_lower(const std::uint8_t* data, std::size_t n);
std::string hex_lower(const std::vector<std::uint8_t>& data);

// SHA-256 digest (32 bytes) and its lower-case hex text.
std::vector<std::uint8_t> sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

// base64url without padding; decoding refuses padding, other alphabets and impossible lengths.
std::string base64url_encode(const std::uint8_t* data, std::size_t n);
std::string base64url_encode(std::string_view data);
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace korvane
