// Wall-clock helpers: now_ms for every expiry check, RFC 3339 text for record timestamps.
// Pure except now_ms()/now_rfc3339(), which read the system clock. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// UTC milliseconds since the Unix epoch.
std::int64_t now_ms();

// RFC 3339 in UTC with the offset "+00:00" and 0, 3, 6 or 9 fractional digits, as few as
// represent the instant exactly (e.g. "2026-12-16T09:00:00.120+00:00").
std::string rfc3339(std::chrono::system_clock::time_point t);
std::string rfc3339_from_ms(std::int64_t ms);
std::string now_rfc3339();

// Parses RFC 3339 text with any offset ("Z" or ±hh:mm) into UTC milliseconds; nullopt if malformed.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

}  // namespace korvane
