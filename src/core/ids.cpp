// Identifiers and encodings.
#include "core/ids.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <limits>

namespace korvane {

Result<std::vector<std::uint8_t>> random_bytes(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    // RAND_bytes takes an int count, so larger sizes are refused before the call; a size of zero
    // skips the generator and returns an empty vector.
    if (n > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        (n != 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1))
        return fail(FailureCode::unavailable, "The system's secure random generator is unavailable.",
                    "RAND_bytes failed");
    return out;
}

// Each byte becomes two characters, high nibble first, so 0xA7 gives "a7" and the result is
// exactly 2n characters long.
std::string hex_lower(const std::uint8_t* data, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

std::string hex_lower(const std::vector<std::uint8_t>& data) { return hex_lower(data.data(), data.size()); }

// Splits exactly 32 hex characters into groups of 8-4-4-4-12, so
// "0123456789abcdef0123456789abcdef" becomes "01234567-89ab-cdef-0123-456789abcdef".
static std::string hyphenate(const std::string& hex32) {
    return hex32.substr(0, 8) + "-" + hex32.substr(8, 4) + "-" + hex32.substr(12, 4) + "-" + hex32.substr(16, 4) + "-" +
           hex32.substr(20);
}

Result<std::string> new_uuid() {
    KORVANE_ASSIGN(auto b, random_bytes(16));
    // Keeps the low nibble of byte 6 and sets its high nibble to 4, the version, so the 13th hex
    // digit of the text is always '4'.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    // Keeps the low six bits of byte 8 and sets the top two to binary 10, the standard variant, so
    // the 17th hex digit is always 8, 9, a or b.
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    return hyphenate(hex_lower(b));
}

static bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<std::string> parse_uuid(std::string_view t) {
    // The prefix is compared without regard to case by lower-casing a copy of only the first nine
    // characters; a shorter text cannot carry it.
    if (t.size() >= 9) {
        std::string prefix(t.substr(0, 9));
        for (auto& c : prefix) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        if (prefix == "urn:uuid:") t.remove_prefix(9);
    }
    // Braces are removed only when both are present around exactly 36 characters, so a braced
    // 32-digit form (34 characters) falls to the final length check and is refused.
    if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
    std::string hex;
    if (t.size() == 36) {
        for (std::size_t i = 0; i < 36; ++i) {
            // Hyphens must sit exactly at offsets 8, 13, 18 and 23 and every other character must
            // be hex; only the digits are collected, so both accepted lengths end in the same
            // 32-character string.
            bool dash_pos = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash_pos) {
                if (t[i] != '-') return std::nullopt;
            } else if (!is_hex(t[i])) {
                return std::nullopt;
            } else {
                hex.push_back(t[i]);
            }
        }
    } else if (t.size() == 32) {
        for (char c : t) {
            if (!is_hex(c)) return std::nullopt;
            hex.push_back(c);
        }
    } else {
        return std::nullopt;
    }
    // Lower-cases A-F so that every accepted spelling gives the same text that new_uuid produces.
    for (auto& c : hex) c = static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c);
    return hyphenate(hex);
}

std::vector<std::uint8_t> sha256(std::string_view data) {
    // Sized for SHA-256's 32-byte digest before EVP_Digest writes into it.
    std::vector<std::uint8_t> out(32);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

std::string sha256_hex(std::string_view data) { return hex_lower(sha256(data)); }

// Indexed by a 6-bit value; '-' and '_' take positions 62 and 63, and b64_value below is its exact
// inverse.
static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64url_encode(const std::uint8_t* d, std::size_t n) {
    std::string out;
    // (n*4+2)/3 is the unpadded length: for n = 5 it is 7, four characters for the full group and
    // three for the two leftover bytes.
    out.reserve((n * 4 + 2) / 3);
    std::size_t i = 0;
    // Each full group of three bytes packs into 24 bits and yields four characters; the loop
    // leaves 0, 1 or 2 bytes over.
    for (; i + 2 < n; i += 3) {
        std::uint32_t v = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    // One leftover byte gives two characters (its 8 bits plus four zero bits) and two give three;
    // no '=' padding is written.
    if (n - i == 1) {
        std::uint32_t v = d[i] << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
    } else if (n - i == 2) {
        std::uint32_t v = (d[i] << 16) | (d[i + 1] << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
    }
    return out;
}

std::string base64url_encode(std::string_view data) {
    return base64url_encode(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

static int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view t) {
    // An unpadded length leaves 0, 2 or 3 characters in the last group; a remainder of 1 carries
    // only 6 bits, not a whole byte. '=' also fails b64_value.
    if (t.size() % 4 == 1) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(t.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : t) {
        int v = b64_value(c);
        if (v < 0) return std::nullopt;
        // acc is unsigned, so old high bits may shift out harmlessly; only the low bits+8 are
        // read. "QQ": after two characters bits = 12, the byte (1040 >> 4) = 0x41 is emitted, and
        // 4 zero bits remain.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
        }
    }
    // Leftover bits must be zero (canonical encoding).
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace korvane
