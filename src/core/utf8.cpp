// The shared text rules: UTF-8 checks and repair, white space, control characters, ASCII case.
#include "core/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace korvane {

namespace {

// Length of the well-formed sequence at `s[i]`, or 0 (bounds per the Unicode table of
// well-formed byte sequences).
std::size_t sequence_length(std::string_view s, std::size_t i) {
    // Read as unsigned so that bytes 0x80..0xFF compare as such instead of as negative chars.
    auto byte = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
    const unsigned b0 = byte(i);
    if (b0 < 0x80) return 1;
    // The bounds test comes first, so a sequence cut off at the end of the text gives 0 instead of
    // reading past it.
    auto in = [&](std::size_t k, unsigned lo, unsigned hi) { return k < s.size() && byte(k) >= lo && byte(k) <= hi; };
    // Lead bytes 0xC0 and 0xC1 could only start overlong forms, and 0x80..0xBF are continuation
    // bytes; all of them return 0.
    if (b0 >= 0xC2 && b0 <= 0xDF) return in(i + 1, 0x80, 0xBF) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        // After 0xE0 the second byte must be at least 0xA0 (no overlong forms); after 0xED at most
        // 0x9F (no surrogates), so ED A0 80 gives 0.
        unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
        unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
        return in(i + 1, lo, hi) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        // After 0xF0 the second byte starts at 0x90; after 0xF4 it ends at 0x8F, keeping code
        // points within U+10FFFF. Lead bytes 0xF5..0xFF return 0.
        unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
        unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
        return in(i + 1, lo, hi) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = sequence_length(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t n = sequence_length(bytes, i);
        // Advances one byte per invalid position, so a truncated E2 82 at the end becomes two
        // U+FFFD.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool is_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

bool has_control_characters(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        // U8_NEXT advances past one code point, or past the ill-formed bytes with c set negative.
        U8_NEXT(s, i, length, c);
        if (c < 0 || is_control_code_point(static_cast<char32_t>(c))) return true;  // c < 0: not UTF-8
    }
    return false;
}

std::string_view trim_white_space(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        // Stops at the first code point that is not white space or is ill-formed, so invalid bytes
        // are kept.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        // U8_PREV never steps below begin, so the two scans cannot overlap; text that is all white
        // space ends with begin == length and gives an empty view.
        U8_PREV(s, begin, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    // The result views the caller's text and must not outlive it.
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // UTF-8 multi-byte sequences use only bytes of 0x80 and above, so they pass through unchanged.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace korvane
