// Format characters made visible, with ICU's character categories.
#include "core/visible_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>

#include "core/utf8.hpp"

namespace korvane {

std::string visible_text(std::string_view text) {
    // The c >= 0 test lets any sequence that U8_NEXT reports as ill-formed fall through, so its
    // bytes are copied unchanged.
    const std::string valid = valid_utf8(text);
    std::string out;
    out.reserve(valid.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(valid.data());
    const auto length = static_cast<std::int32_t>(valid.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c = 0;
        // U8_NEXT moves i past one whole code point, so the range from start to i holds exactly
        // its bytes for the copy below.
        U8_NEXT(bytes, i, length, c);
        if (c >= 0 && u_charType(c) == U_FORMAT_CHAR) {
            char marker[32];
            // A zero-width space becomes ⟨U+200B⟩. %04X pads to at least four digits, so U+E0001
            // gives ⟨U+E0001⟩. At most 15 bytes with the terminator, well within the buffer.
            std::snprintf(marker, sizeof marker, "\u27e8U+%04X\u27e9", static_cast<unsigned>(c));
            out += marker;
        } else {
            out.append(valid, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
        }
    }
    return out;
}

}  // namespace korvane
