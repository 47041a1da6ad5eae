// Fuzzes the relay call's input checks and reply handling: the credential and envelope shapes
// decided before any connection, and the capped, depth-bounded parse of a reply body into its
// exact mailbox form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "phone/relay.hpp"

using namespace korvane;
using namespace korvane::phone;

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

bool base64url_or_dot(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (valid_relay_credential(text)) check(text.size() == 43 && text.find('.') == std::string_view::npos);
    if (valid_envelope(text)) {
        check(text.size() <= kMaxEnvelopeBytes);
        std::size_t dots = 0;
        for (char c : text) {
            check(base64url_or_dot(c));
            dots += c == '.';
        }
        check(dots == 4);
    }
    auto reply = parse_relay_reply(text, size % 2 ? RelayCall::post : RelayCall::fetch);
    if (reply) {
        check(text.size() <= kMaxRelayReplyBytes);
        (void)dump(reply->value);
        check(reply->value.is_object() && reply->value.size() == 1);
    } else {
        check(reply.error() == "Invalid relay response." || reply.error() == "Relay response too large.");
    }
    return 0;
}
