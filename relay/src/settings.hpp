// The relay's settings: built-in defaults, then a TOML file, then command-line flags.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace korvane::relay {

struct Settings {
    std::string listen = "0.0.0.0:8443";  // ADDR:PORT; port 0 picks a free one
    bool listen_plain = false;            // plain HTTP behind a reverse proxy: loopback only
    std::string cert;                     // PEM certificate chain
    std::string key;                      // PEM private key
    std::string db = "/var/lib/korvane-relay/relay.db";
    std::string origin;                            // public https origin written into grants
    std::chrono::seconds ttl{120};                 // how long an envelope waits before it expires
    std::size_t mailbox_cap = 256;                 // envelopes one side's mailbox holds (the oldest go first)
    unsigned rate = 240;                           // requests per minute per credential
    std::string phone_dir;                         // static files served under /phone/; empty: none
    std::chrono::seconds client_timeout{10};       // one request's read, one answer's write, an idle wait
    std::chrono::seconds handshake_timeout{5};     // a TLS handshake, from the connection's accept
    std::size_t max_connections = 1024;            // open at once; the open-file limit must allow them
    std::size_t max_connections_per_address = 64;  // open at once from one client address
    std::size_t max_handshakes_per_address = 16;   // of those, still in the TLS handshake
    unsigned threads = 2;  // for TLS and HTTP; the routes and the store take one request at a time
    // Web Push: the VAPID contact ("mailto:…" or "https://…"); empty leaves push off.
    std::string vapid_subject;
    // Test only: one loopback https origin allowed as a push service, and the CA it chains to.
    std::string push_test_origin;
    std::string push_test_ca;
};

// Reads a TOML file into `settings`; unknown keys and wrong types are refused with the key named.
Result<void> load_settings_file(const std::filesystem::path& file, Settings& settings);

// Checks the values that the file or the flags may have got wrong.
Result<void> check_settings(const Settings& settings);

struct Endpoint {
    std::string address;
    std::uint16_t port = 0;
};
// "127.0.0.1:8443", "[::1]:8443", "0.0.0.0:0".
std::optional<Endpoint> parse_endpoint(std::string_view text);
bool is_loopback(std::string_view address);

// "https://host[:port]" without path, query or fragment; the form written into grants.
Result<std::string> normalize_origin(std::string_view url);

// A VAPID subject: "mailto:" with an address, or an https URL.
bool is_vapid_subject(std::string_view text);

// An http(s) URL a webhook may POST to.
bool is_webhook_url(std::string_view url);

}  // namespace korvane::relay
