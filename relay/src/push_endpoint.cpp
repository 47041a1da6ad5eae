/*
 * Decides whether a Web Push endpoint may be contacted. `parse_push_endpoint` checks the URL's
 * form, splits host and port, builds the lower-case origin and refuses non-public address literals
 * and local-looking names. `resolve_public` then resolves a host name on a detached thread with a
 * bounded wait and accepts it only if every returned address passes `is_public_address`. Address
 * checks go through `public_v4` and `public_v6`, with IPv4-mapped IPv6 judged as IPv4. The shared
 * `resolving` counter caps concurrent lookups across all threads.
 */
#include "push_endpoint.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace korvane::relay {

namespace {

namespace ip = boost::asio::ip;

// Every refusal carries one message and the rejected code; the specific reason travels only in the
// cause.
Failure refused(std::string cause = {}) {
    return fail(FailureCode::rejected, "The push service address is not allowed.", std::move(cause));
}

bool in_v4(std::uint32_t a, std::uint32_t net, int bits) {
    // Keeps the top `bits` bits, e.g. bits 10 gives 0xffc00000. Zero is handled apart because
    // shifting a 32-bit value by 32 is undefined.
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == (net & mask);
}

bool public_v4(const ip::address_v4& address) {
    const std::uint32_t a = address.to_uint();
    struct Net {
        std::uint32_t net;
        int bits;
    };
    // Each entry is a network and a prefix length; an address inside any of them is not public.
    static constexpr Net kBlocked[] = {
        {0x00000000, 8},  {0x0a000000, 8},  {0x64400000, 10}, {0x7f000000, 8},  {0xa9fe0000, 16},
        {0xac100000, 12}, {0xc0000000, 24}, {0xc0000200, 24}, {0xc0586300, 24}, {0xc0a80000, 16},
        {0xc6120000, 15}, {0xc6336400, 24}, {0xcb007100, 24}, {0xe0000000, 4},  {0xf0000000, 4},
    };
    for (const auto& n : kBlocked)
        if (in_v4(a, n.net, n.bits)) return false;
    return true;
}

bool public_v6(const ip::address_v6& address) {
    // A mapped address gets exactly the verdict of the IPv4 address it embeds.
    if (address.is_v4_mapped()) return public_v4(ip::make_address_v4(ip::v4_mapped, address));
    const auto b = address.to_bytes();
    // Only global unicast (2000::/3), less the ranges that hide or document other addresses.
    if ((b[0] & 0xe0) != 0x20) return false;
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // 2001:db8::/32
    if (b[0] == 0x20 && b[1] == 0x02) return false;                                  // 6to4 2002::/16
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) return false;  // Teredo 2001::/32
    return true;
}

// Lowers ASCII letters only; by the time it is used, parse_push_endpoint has already refused every
// byte outside printable ASCII.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Lookups in flight across all callers; each lookup thread decrements it when it ends, even after
// its caller stopped waiting.
std::atomic<int> resolving{0};
constexpr int kMaxResolving = 8;

}  // namespace

bool is_public_address(std::string_view text) {
    boost::system::error_code ec;
    // Text that does not parse as an address is not public.
    const auto a = ip::make_address(std::string(text), ec);
    if (ec) return false;
    return a.is_v4() ? public_v4(a.to_v4()) : public_v6(a.to_v6());
}

Result<PushEndpoint> parse_push_endpoint(std::string_view url, std::string_view test_origin) {
    constexpr std::string_view kScheme = "https://";
    // Length and characters come first: control bytes, space, non-ASCII, backslash and '#' are
    // refused, which also rules out a fragment.
    if (url.size() > kMaxEndpoint) return refused("endpoint too long");
    for (unsigned char c : url)
        if (c <= 0x20 || c >= 0x7f || c == '\\' || c == '#') return refused("endpoint has a forbidden character");
    // The scheme matches in any case; a URL shorter than the scheme yields a shorter prefix that
    // cannot equal it.
    if (lower(url.substr(0, kScheme.size())) != kScheme) return refused("endpoint is not https");
    const std::string_view rest = url.substr(kScheme.size());
    // The authority runs to the first '/' or '?', or to the end; an '@' would mark a user part.
    const auto end = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, end);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return refused("endpoint authority");

    PushEndpoint e;
    e.url = std::string(url);
    std::string_view host = authority, port_text;
    // A bracketed literal keeps its colons inside the brackets, and anything after ']' must be
    // empty or start a port. Otherwise the last colon splits off the port, e.g.
    // "push.example:8443" gives host "push.example" and port text ":8443".
    if (host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return refused("endpoint host");
        port_text = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (!port_text.empty() && port_text.front() != ':') return refused("endpoint host");
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        port_text = host.substr(colon);
        host = host.substr(0, colon);
    }
    if (!port_text.empty()) {
        port_text.remove_prefix(1);
        unsigned port = 0;
        // from_chars must consume the whole port text, so ":" alone, ":12a" or ":0" is refused, as
        // is anything above 65535.
        const auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        if (ec != std::errc() || p != port_text.data() + port_text.size() || port == 0 || port > 65535)
            return refused("endpoint port");
        e.port = static_cast<std::uint16_t>(port);
    }
    if (host.empty()) return refused("endpoint host");
    e.host = lower(host);
    if (e.host.back() == '.') e.host.pop_back();  // "localhost." is "localhost"
    const bool literal6 = authority.front() == '[';
    e.origin =
        "https://" + (literal6 ? "[" + e.host + "]" : e.host) + (e.port == 443 ? "" : ":" + std::to_string(e.port));

    // A full match with the test origin skips the port, address and name checks below.
    if (!test_origin.empty() && e.origin == test_origin) return e;
    if (e.port != 443) return refused("endpoint port is not 443");
    boost::system::error_code not_literal;
    ip::make_address(e.host, not_literal);
    if (!not_literal) {
        if (!is_public_address(e.host)) return refused("endpoint address is not public");
        return e;
    }
    // Names are limited to lower-case letters, digits, '-' and '.', so nothing else reaches the
    // resolver.
    for (char c : e.host)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
            return refused("endpoint host name");
    // A name without a dot never names a public host; neither does a local suffix.
    if (e.host.find('.') == std::string::npos || e.host.ends_with(".localhost") || e.host.ends_with(".local") ||
        e.host.ends_with(".internal") || e.host.ends_with(".arpa"))
        return refused("endpoint host name is local");
    return e;
}

Result<std::string> resolve_public(const PushEndpoint& e, std::string_view test_origin,
                                   std::chrono::milliseconds limit) {
    // The test origin lifts only the literal's address check; a name under the test origin is
    // still resolved and every address checked.
    const bool test = !test_origin.empty() && e.origin == test_origin;
    boost::system::error_code not_literal;
    ip::make_address(e.host, not_literal);
    if (!not_literal) {
        if (!test && !is_public_address(e.host)) return refused("endpoint address is not public");
        return e.host;
    }
    // getaddrinfo cannot be cancelled: it runs on its own thread, and the caller waits at most
    // `limit` for it; a few at most are ever in flight.
    if (resolving.fetch_add(1) >= kMaxResolving) {
        resolving.fetch_sub(1);
        return fail(FailureCode::unavailable, "The push service could not be reached.", "too many name lookups");
    }
    // The promise is shared with the thread so it outlives this call when the wait times out.
    auto result = std::make_shared<std::promise<std::vector<std::string>>>();
    auto answer = result->get_future();
    // The host is copied into the thread because `e` may be gone before the lookup ends.
    std::thread([host = e.host, result] {
        std::vector<std::string> out;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        // A failed lookup leaves `out` empty, which the caller reports as a name that does not
        // resolve.
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0) {
            for (auto* a = list; a; a = a->ai_next) {
                char text[NI_MAXHOST];
                // Each result is turned back into numeric text so it is judged like a literal.
                if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
                    out.emplace_back(text);
            }
            ::freeaddrinfo(list);
        }
        result->set_value(std::move(out));
        resolving.fetch_sub(1);
    }).detach();
    // On timeout the thread keeps running and still decrements `resolving` when it finishes.
    if (answer.wait_for(limit) != std::future_status::ready)
        return fail(FailureCode::unavailable, "The push service could not be reached.", "name lookup timed out");
    const auto addresses = answer.get();
    if (addresses.empty())
        return fail(FailureCode::unavailable, "The push service could not be reached.", "name does not resolve");
    // One non-public address refuses the whole name, even when others are public.
    for (const auto& a : addresses) {
        // A scoped IPv6 text ("fe80::1%eth0") is link-local anyway: refused as unparseable.
        if (!is_public_address(a)) return refused("endpoint name resolves to a non-public address");
    }
    // The connection goes to the first of the addresses just checked, not to a fresh lookup.
    return addresses.front();
}

}  // namespace korvane::relay
