// The text rules every module shares: UTF-8 well-formedness and repair, Unicode white space
// trimming, control characters and ASCII lower-casing. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points above
// U+10FFFF). Control characters are allowed here; only the encoding matters.
bool is_utf8(std::string_view bytes);

// The bytes as UTF-8 text: every byte that does not start a well-formed sequence
// (overlong forms, surrogates and code points above U+10FFFF included) becomes U+FFFD.
std::string valid_utf8(std::string_view bytes);

// True when every byte is below 0x80.
bool is_ascii(std::string_view text);

// C0 controls, DEL and the C1 controls: U+0000..U+001F and U+007F..U+009F.
constexpr bool is_control_code_point(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// True when the text holds a control code point, or is not valid UTF-8.
bool has_control_characters(std::string_view text);

// True for the ASCII members of Unicode White_Space: U+0009..U+000D and U+0020.
constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Unicode White_Space trimmed from both ends of UTF-8 text (invalid UTF-8 is kept as it is).
std::string_view trim_white_space(std::string_view text);

// A-Z to a-z; every other byte unchanged (header names, MIME types, URL schemes).
std::string ascii_lower(std::string_view text);

}  // namespace korvane
