// One pass over the text, no allocation: it follows the event's member list and checks every
// value the way the writer forms it.
#include "practice/event_text.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

#include "policy/records.hpp"

namespace korvane::practice {

namespace {

// Bytes that stand for themselves inside a written string: printable ASCII except `"` and `\`.
constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
}();

class Cursor {
public:
    explicit Cursor(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

    bool done() const { return at_ == end_; }

    // Exactly these bytes next.
    bool literal(std::string_view expected) {
        if (static_cast<std::size_t>(end_ - at_) < expected.size() ||
            std::memcmp(at_, expected.data(), expected.size()) != 0)
            return false;
        at_ += expected.size();
        return true;
    }

    bool boolean() { return literal("true") || literal("false"); }

    // A decimal integer as the writer forms it (no sign, no leading zero) up to `max`.
    bool unsigned_number(std::uint64_t max) {
        if (at_ == end_ || *at_ < '0' || *at_ > '9') return false;
        if (*at_ == '0') {
            ++at_;
        } else {
            std::uint64_t value = 0;
            while (at_ != end_ && *at_ >= '0' && *at_ <= '9') {
                const auto digit = static_cast<std::uint64_t>(*at_ - '0');
                if (value > (max - digit) / 10) return false;
                value = value * 10 + digit;
                ++at_;
            }
        }
        return at_ == end_ || *at_ < '0' || *at_ > '9';
    }

    // One of an enumeration's names, quoted.
    template <class E>
    bool enumeration() {
        for (std::string_view name : EnumNames<E>::names) {
            const char* start = at_;
            if (literal("\"") && literal(name) && literal("\"")) return true;
            at_ = start;
        }
        return false;
    }

    // A string as the writer escapes it: `"` `\` and the control characters with a short form
    // as \" \\ \b \t \n \f \r, the other control characters as \u00xx in lower case, everything
    // else (DEL and all of Unicode) as its own valid UTF-8 bytes.
    bool string() {
        if (!literal("\"")) return false;
        while (at_ != end_) {
            // Most bytes are plain ASCII text: pass over them with one table look-up each.
            while (at_ != end_ && kPlain[static_cast<unsigned char>(*at_)]) ++at_;
            if (at_ == end_) break;
            const auto c = static_cast<unsigned char>(*at_);
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                if (!escape()) return false;
            } else if (c < 0x80) {
                ++at_;
            } else if (!utf8_sequence()) {
                return false;
            }
        }
        return false;
    }

private:
    bool escape() {
        if (end_ - at_ < 2) return false;
        switch (at_[1]) {
            case '"':
            case '\\':
            case 'b':
            case 't':
            case 'n':
            case 'f':
            case 'r':
                at_ += 2;
                return true;
            case 'u':
                break;
            default:
                return false;
        }
        if (end_ - at_ < 6 || at_[2] != '0' || at_[3] != '0') return false;
        const char high = at_[4];
        const char low = at_[5];
        const int low_value = (low >= '0' && low <= '9') ? low - '0' : (low >= 'a' && low <= 'f') ? low - 'a' + 10 : -1;
        if ((high != '0' && high != '1') || low_value < 0) return false;
        const int code = (high - '0') * 16 + low_value;
        if (code == 0x08 || code == 0x09 || code == 0x0a || code == 0x0c || code == 0x0d) return false;
        at_ += 6;
        return true;
    }

    // One well-formed multi-byte sequence: no overlong forms, no surrogates, nothing above U+10FFFF.
    bool utf8_sequence() {
        const auto* p = reinterpret_cast<const unsigned char*>(at_);
        const auto left = static_cast<std::size_t>(end_ - at_);
        auto cont = [&](std::size_t i) { return i < left && (p[i] & 0xc0) == 0x80; };
        std::size_t length = 0;
        if (p[0] >= 0xc2 && p[0] <= 0xdf) {
            length = 2;
        } else if (p[0] >= 0xe0 && p[0] <= 0xef) {
            if (left < 2) return false;
            if (p[0] == 0xe0 && p[1] < 0xa0) return false;
            if (p[0] == 0xed && p[1] > 0x9f) return false;
            length = 3;
        } else if (p[0] >= 0xf0 && p[0] <= 0xf4) {
            if (left < 2) return false;
            if (p[0] == 0xf0 && p[1] < 0x90) return false;
            if (p[0] == 0xf4 && p[1] > 0x8f) return false;
            length = 4;
        } else {
            return false;
        }
        for (std::size_t i = 1; i < length; ++i)
            if (!cont(i)) return false;
        at_ += length;
        return true;
    }

    const char* at_;
    const char* end_;
};

}  // namespace

bool is_written_event(std::string_view text) {
    Cursor c(text);
    return c.literal(R"({"id":)") && c.string() && c.literal(R"(,"timestamp":)") && c.string() &&
           c.literal(R"(,"attempt":{"agent":)") && c.string() && c.literal(R"(,"kind":)") &&
           c.enumeration<ActionKind>() && c.literal(R"(,"resource":)") && c.string() && c.literal(R"(,"fileCount":)") &&
           c.unsigned_number(std::numeric_limits<std::uint32_t>::max()) && c.literal(R"(,"suspicious":)") &&
           c.boolean() && c.literal(R"(,"knownExecutable":)") && c.boolean() &&
           c.literal(R"(},"assessment":{"risk":)") && c.enumeration<Risk>() && c.literal(R"(,"score":)") &&
           c.unsigned_number(std::numeric_limits<std::uint8_t>::max()) && c.literal(R"(,"explanation":)") &&
           c.string() && c.literal(R"(},"outcome":)") && c.enumeration<Outcome>() &&
           c.literal(R"(,"decisionReason":)") && c.string() && c.literal(R"(,"userChoice":)") &&
           (c.literal("null") || c.enumeration<Choice>()) && c.literal(R"(,"simulated":)") && c.boolean() &&
           c.literal("}") && c.done();
}

}  // namespace korvane::practice
