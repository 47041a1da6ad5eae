// Relay origins from the build setting and from enrollment grants.
#include "phone/relay_origin.hpp"

#include <cctype>

namespace korvane::phone {

namespace {

// A character check only: letters, digits, '-' and '.', at most 253 characters, not starting with
// '.' or '-'.
bool dns_or_ipv4(std::string_view host) {
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') return false;
    for (char c : host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
    return true;
}

bool ipv6_literal(std::string_view host) {
    // At least two characters inside the brackets, as in "[::]"; inside, only hex digits, ':' and
    // '.' are allowed.
    if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2))
        if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    return true;
}

}  // namespace

std::optional<std::string> parse_relay_origin(std::string_view text) {
    constexpr std::string_view scheme = "https://";
    if (text.substr(0, scheme.size()) != scheme) return std::nullopt;
    std::string_view rest = text.substr(scheme.size());
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    // Rules out a path, query, fragment, user part, backslash or space anywhere after the scheme.
    if (rest.find_first_of("/?#@\\ ") != std::string_view::npos) return std::nullopt;
    std::string_view host = rest;
    std::size_t colon = rest.rfind(':');
    // A colon starts a port only when no ']' follows it, so "[::1]" keeps all its colons in the
    // host while "[::1]:8443" splits at the last colon.
    if (colon != std::string_view::npos && rest.find(']', colon) == std::string_view::npos) {
        host = rest.substr(0, colon);
        std::string_view port = rest.substr(colon + 1);
        // One to five digits with no leading zero, so "0" and "08443" are refused; 65536 passes
        // the digit loop and fails the range check.
        if (port.empty() || port.size() > 5 || port.front() == '0') return std::nullopt;
        unsigned value = 0;
        for (char c : port) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 65535) return std::nullopt;
    }
    if (!dns_or_ipv4(host) && !ipv6_literal(host)) return std::nullopt;
    return std::string(scheme) + std::string(rest);
}

Result<std::optional<std::string>> grant_relay_origin(const Json& grant) {
    // A grant that is not an object, or has no `relayOrigin`, names no origin; that is not a
    // failure.
    if (!grant.is_object()) return std::optional<std::string>{};
    auto it = grant.find("relayOrigin");
    if (it == grant.end()) return std::optional<std::string>{};
    if (!it->is_string()) return fail(FailureCode::invalid_input, "relayOrigin is not text");
    auto origin = parse_relay_origin(it->get<std::string>());
    if (!origin) return fail(FailureCode::invalid_input, "relayOrigin is not an https origin");
    return origin;
}

void RelaySetting::set_default(std::string origin) {
    std::lock_guard lock(mutex_);
    build_default_ = std::move(origin);
}

void RelaySetting::set_override(std::optional<std::string> origin) {
    std::lock_guard lock(mutex_);
    override_ = std::move(origin);
    // Resolved even for nullopt, so an absent origin counts as read and origin() falls back to the
    // build default.
    resolved_ = true;
}

bool RelaySetting::resolved() const {
    std::lock_guard lock(mutex_);
    return resolved_;
}

std::string RelaySetting::origin() const {
    std::lock_guard lock(mutex_);
    return override_ ? *override_ : build_default_;
}

}  // namespace korvane::phone
