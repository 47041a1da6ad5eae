// The relay's HTTPS origin: the build's default (KORVANE_RELAY_ORIGIN), or the `relayOrigin` a
// relay enrollment grant carries, which takes precedence once a grant has been read. Any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace korvane::phone {

// "https://host" or "https://host:port" (an optional final "/" is dropped): no credentials, path,
// query or fragment; the host a DNS name, IPv4 address or bracketed IPv6 address. nullopt otherwise.
std::optional<std::string> parse_relay_origin(std::string_view text);

// The grant's relay origin: nullopt when it names none, failure when `relayOrigin` is present but
// malformed (or the grant is not an object while carrying one).
Result<std::optional<std::string>> grant_relay_origin(const Json& grant);

class RelaySetting {
public:
    explicit RelaySetting(std::string build_default = "") : build_default_(std::move(build_default)) {}
    void set_default(std::string origin);
    // Records what the stored grant says (its origin, or nullopt when it names none).
    void set_override(std::optional<std::string> origin);
    // True once the stored grant (or its absence) has been read in this process.
    bool resolved() const;
    // The grant's origin when one was read, otherwise the build default.
    std::string origin() const;

private:
    mutable std::mutex mutex_;
    std::string build_default_;
    std::optional<std::string> override_;
    bool resolved_ = false;
};

}  // namespace korvane::phone
