// Where the relay may send a Web Push message: an https URL on a public host, on port 443. A
// subscription names the URL, so it is checked before it is kept and again, with the addresses
// its name resolves to at that moment, before each delivery (no request to an internal address
// through the relay). Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace korvane::relay {

inline constexpr std::size_t kMaxEndpoint = 1024;

struct PushEndpoint {
    std::string url;     // as given
    std::string origin;  // "https://host" or "https://host:port", lower case: the VAPID audience
    std::string host;    // without brackets
    std::uint16_t port = 443;
};

// The form of an endpoint: https, no user part, no fragment, a host that is not a non-public
// address literal or a local name, port 443. `test_origin` (a test-only setting; empty in
// service) is the one loopback origin also accepted.
Result<PushEndpoint> parse_push_endpoint(std::string_view url, std::string_view test_origin);

// True for an address that is reachable on the public internet (no loopback, private, link-local,
// shared, documentation, multicast or reserved range; mapped IPv4 judged as IPv4).
bool is_public_address(std::string_view address);

// Resolves the endpoint's host within `limit`; the address to connect to, refused unless every
// address of the name is public (the test origin's loopback literal excepted).
Result<std::string> resolve_public(const PushEndpoint& endpoint, std::string_view test_origin,
                                   std::chrono::milliseconds limit);

}  // namespace korvane::relay
