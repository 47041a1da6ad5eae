// Fuzzes the signed decision's front half: the compact JWS split, strict base64url, the header
// and claims readers and the time checks that run before any database work. Whatever passes must
// keep the promises the database half relies on.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/ids.hpp"
#include "phone/signed_decision.hpp"

using namespace korvane;
using namespace korvane::phone;

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

constexpr std::int64_t kNow = 1'800'000'000'123;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto decision = read_signed_decision(text, kNow);
    if (!decision) {
        check(decision.error() == kDecisionRejected);
        return 0;
    }
    check(text.size() <= kMaxSignedBytes);
    check(decision->signing_input.size() + 1 + decision->signature_part.size() == text.size());
    check(decision->signing_input.find('.') != std::string_view::npos);
    check(decision->signature_part.find('.') == std::string_view::npos);
    const Claims& c = decision->claims;
    check(c.version == 1 && c.type == "decision");
    check(c.iat >= 0 && c.iat <= kNow / 1000 && kNow / 1000 < c.exp && c.exp - c.iat <= kMaxLifetimeSeconds);
    check(parse_uuid(c.jti).has_value());
    // The strict reader itself on the raw bytes: a duplicate member never slips through.
    (void)parse_strict_json(text);
    return 0;
}
