/*
 * Reads and validates the relay's settings. load_settings_file lays a TOML file's keys over an
 * existing Settings and checks each value's type and range. check_settings then checks the
 * settings as a whole through parse_endpoint, is_loopback, normalize_origin and is_vapid_subject.
 * The remaining helpers validate single text values without touching Settings.
 */
#include "settings.hpp"

#include <toml++/toml.h>

#include <boost/asio/ip/address.hpp>
#include <charconv>

namespace korvane::relay {

namespace {

Failure bad(std::string message) { return fail(FailureCode::invalid_input, std::move(message)); }

template <class T>
Result<T> integer(const toml::node& node, std::string_view key, std::int64_t low, std::int64_t high) {
    // value_exact accepts only a TOML integer, so 30.0 or "30" is refused; the range check comes
    // before the cast, and each caller's range fits its T.
    auto value = node.value_exact<std::int64_t>();
    if (!value || *value < low || *value > high)
        return bad("Setting \"" + std::string(key) + "\" must be an integer from " + std::to_string(low) + " to " +
                   std::to_string(high) + ".");
    return static_cast<T>(*value);
}

Result<std::string> text(const toml::node& node, std::string_view key) {
    auto value = node.value_exact<std::string>();
    if (!value) return bad("Setting \"" + std::string(key) + "\" must be a string.");
    return *value;
}

}  // namespace

// Keys absent from the file leave s as it was. On an error, s keeps the values of the keys read
// before the failing one.
Result<void> load_settings_file(const std::filesystem::path& file, Settings& s) {
    toml::table table;
    try {
        table = toml::parse_file(file.string());
    } catch (const toml::parse_error& e) {
        // The message reports only the line where the parse error starts.
        const auto& where = e.source().begin;
        return bad("Cannot read the settings file " + file.string() + " (line " + std::to_string(where.line) +
                   "): " + std::string(e.description()));
    }
    for (const auto& [k, node] : table) {
        const std::string key(k.str());
        if (key == "listen") {
            KORVANE_ASSIGN(s.listen, text(node, key));
        } else if (key == "listen_plain") {
            auto value = node.value_exact<bool>();
            if (!value) return bad("Setting \"listen_plain\" must be true or false.");
            s.listen_plain = *value;
        } else if (key == "cert") {
            KORVANE_ASSIGN(s.cert, text(node, key));
        } else if (key == "key") {
            KORVANE_ASSIGN(s.key, text(node, key));
        } else if (key == "database" || key == "db") {
            KORVANE_ASSIGN(s.db, text(node, key));
        } else if (key == "origin") {
            KORVANE_ASSIGN(s.origin, text(node, key));
        } else if (key == "phone_dir") {
            KORVANE_ASSIGN(s.phone_dir, text(node, key));
        } else if (key == "vapid_subject") {
            KORVANE_ASSIGN(s.vapid_subject, text(node, key));
        } else if (key == "push_test_origin") {
            KORVANE_ASSIGN(s.push_test_origin, text(node, key));
        } else if (key == "push_test_ca") {
            KORVANE_ASSIGN(s.push_test_ca, text(node, key));
        } else if (key == "ttl") {
            // Durations are whole seconds; ttl may range from 1 to 86400.
            KORVANE_ASSIGN(auto seconds, integer<std::int64_t>(node, key, 1, 86400));
            s.ttl = std::chrono::seconds(seconds);
        } else if (key == "client_timeout") {
            KORVANE_ASSIGN(auto seconds, integer<std::int64_t>(node, key, 1, 300));
            s.client_timeout = std::chrono::seconds(seconds);
        } else if (key == "handshake_timeout") {
            KORVANE_ASSIGN(auto seconds, integer<std::int64_t>(node, key, 1, 60));
            s.handshake_timeout = std::chrono::seconds(seconds);
        } else if (key == "max_connections_per_address") {
            KORVANE_ASSIGN(s.max_connections_per_address, integer<std::size_t>(node, key, 1, 100000));
        } else if (key == "max_handshakes_per_address") {
            KORVANE_ASSIGN(s.max_handshakes_per_address, integer<std::size_t>(node, key, 1, 100000));
        } else if (key == "threads") {
            KORVANE_ASSIGN(s.threads, integer<unsigned>(node, key, 1, 64));
        } else if (key == "mailbox_cap") {
            KORVANE_ASSIGN(s.mailbox_cap, integer<std::size_t>(node, key, 1, 100000));
        } else if (key == "rate") {
            KORVANE_ASSIGN(s.rate, integer<unsigned>(node, key, 1, 1000000));
        } else if (key == "max_connections") {
            KORVANE_ASSIGN(s.max_connections, integer<std::size_t>(node, key, 1, 100000));
        } else {
            // An unknown key fails the whole load, so a misspelled setting is reported instead of
            // ignored.
            return bad("Unknown setting \"" + key + "\" in " + file.string() + ".");
        }
    }
    return ok();
}

std::optional<Endpoint> parse_endpoint(std::string_view text) {
    // Splits at the last colon so IPv6 addresses keep their own colons: "[::1]:8443" gives host
    // ::1 and port 8443.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    // Brackets are stripped; "[]" alone is refused by the size check.
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return std::nullopt;
        host = host.substr(1, host.size() - 2);
    }
    unsigned port = 0;
    // The whole port text must be digits with a value of at most 65535; port 0 is accepted.
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535 || port_text.empty())
        return std::nullopt;
    boost::system::error_code bad_address;
    // The host must be an IP literal, because make_address does not resolve names, so
    // "localhost:8443" is refused.
    boost::asio::ip::make_address(std::string(host), bad_address);
    if (bad_address) return std::nullopt;
    return Endpoint{std::string(host), static_cast<std::uint16_t>(port)};
}

// Returns false for any text that is not an IP literal.
bool is_loopback(std::string_view address) {
    boost::system::error_code ec;
    const auto a = boost::asio::ip::make_address(std::string(address), ec);
    return !ec && a.is_loopback();
}

Result<std::string> normalize_origin(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    const auto refused =
        bad("The origin must be an https:// address without a path, such as https://relay.example.org.");
    if (url.substr(0, kScheme.size()) != kScheme) return refused;
    std::string_view rest = url.substr(kScheme.size());
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.empty()) return refused;
    // The allowed characters exclude / ? # and @, so any path, query or user part is refused,
    // while ports and bracketed IPv6 hosts pass; the scheme itself must already be lowercase.
    for (char c : rest) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '-' || c == ':' || c == '[' || c == ']';
        if (!allowed) return refused;
    }
    std::string out(kScheme);
    for (char c : rest) out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    return out;
}

bool is_webhook_url(std::string_view url) {
    const bool scheme = url.substr(0, 8) == "https://" || url.substr(0, 7) == "http://";
    // Accepts only printable ASCII without spaces, at most 2048 bytes, with something after the
    // "://".
    if (!scheme || url.size() > 2048) return false;
    for (unsigned char c : url)
        if (c <= 0x20 || c >= 0x7f) return false;
    return url.find("://") + 3 < url.size();
}

bool is_vapid_subject(std::string_view text) {
    if (text.size() > 256) return false;
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7f) return false;
    if (text.starts_with("mailto:")) {
        const auto at = text.find('@');
        // Needs at least one character between "mailto:" and the first @, and one after it:
        // mailto:a@b passes, mailto:@b fails.
        return at != std::string_view::npos && at > 7 && at + 1 < text.size();
    }
    // An https subject needs something after the scheme.
    return text.starts_with("https://") && text.size() > 8;
}

Result<void> check_settings(const Settings& s) {
    const auto endpoint = parse_endpoint(s.listen);
    if (!endpoint) return bad("Listen address \"" + s.listen + "\" is not ADDR:PORT (for example 0.0.0.0:8443).");
    if (s.listen_plain) {
        if (!is_loopback(endpoint->address))
            return bad("Plain HTTP is only served on a loopback address (such as 127.0.0.1), behind a reverse proxy.");
    } else if (s.cert.empty() || s.key.empty()) {
        return bad("TLS needs --cert and --key (or --listen-plain on loopback behind a reverse proxy).");
    }
    // The origin is only validated here; the normalized text is discarded.
    if (!s.origin.empty()) KORVANE_TRY(normalize_origin(s.origin));
    if (s.db.empty()) return bad("The database path must not be empty.");
    if (!s.vapid_subject.empty() && !is_vapid_subject(s.vapid_subject))
        return bad("The VAPID subject must be a contact such as mailto:admin@example.org or https://example.org.");
    if (!s.push_test_origin.empty()) {
        // Only ever a loopback origin: it exists for tests that run their own push service.
        const auto origin = normalize_origin(s.push_test_origin);
        const auto host = origin ? origin->substr(8, origin->rfind(':') - 8) : std::string();
        // The setting must already be in normalized form (lowercase, no trailing slash) and must
        // name a loopback IP.
        if (!origin || *origin != s.push_test_origin || !is_loopback(host))
            return bad("push_test_origin must be a loopback https origin with a port, such as https://127.0.0.1:8444.");
        if (s.vapid_subject.empty()) return bad("push_test_origin needs vapid_subject.");
    }
    return ok();
}

}  // namespace korvane::relay
