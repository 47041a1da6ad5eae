// The relay's answers on the shared connection machine.
#include "http_service.hpp"

#include <boost/beast/core/string.hpp>
#include <string_view>

namespace korvane::relay {

namespace {
// Two years: what browsers' preload lists ask of a site that is only ever served over TLS.
constexpr std::string_view kHsts = "max-age=63072000";
}  // namespace

// Sets the connection limits: an 8 KiB header, a kMaxBody body and the configured handshake
// timeout. client_timeout bounds three separate phases: waiting for the first byte, reading the
// whole request and writing the answer. After an answer, up to 256 KiB may still be read for at
// most 2 s.
RelayService::RelayService(Relay& relay, const Settings& settings, bool tls) : relay_(relay), tls_(tls) {
    limits_.header_bytes = 8192;
    limits_.body_bytes = kMaxBody;
    limits_.handshake = settings.handshake_timeout;
    limits_.first_byte = settings.client_timeout;
    limits_.request = settings.client_timeout;
    limits_.write = settings.client_timeout;
    limits_.linger = std::chrono::seconds(2);
    limits_.linger_bytes = std::size_t{256} * 1024;
}

// Admits every request with a blank ticket. The routes do all authentication and refusal
// themselves.
std::variant<std::unique_ptr<http::Ticket>, Response> RelayService::admit(const http::Head&) {
    return std::make_unique<http::Ticket>();
}

// relay_mutex_ serializes every request and the housekeeping pass. Relay and its store are
// therefore touched by one thread at a time, while TLS and HTTP parsing stay parallel on the I/O
// threads.
Response RelayService::handle(http::Ticket&, const Request& request) {
    const std::lock_guard lock(relay_mutex_);
    return relay_.handle(request);
}

void RelayService::housekeeping() {
    const std::lock_guard lock(relay_mutex_);
    relay_.housekeeping();
}

// Adds no-store only when the route did not set its own Cache-Control, matched case-insensitively.
// HSTS is sent only over TLS, because behind a plain-HTTP proxy the header would not apply to this
// hop.
void RelayService::finish(Response& answer) const {
    bool cache_set = false;
    for (const auto& [name, value] : answer.headers)
        if (boost::beast::iequals(name, "Cache-Control")) cache_set = true;
    answer.headers.emplace_back("Server", "korvane-relay");
    if (!cache_set) answer.headers.emplace_back("Cache-Control", "no-store");
    // A 401 names the Bearer scheme, as HTTP authentication expects of a 401 answer.
    if (answer.status == 401) answer.headers.emplace_back("WWW-Authenticate", "Bearer");
    answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
    if (tls_) answer.headers.emplace_back("Strict-Transport-Security", std::string(kHsts));
}

Response RelayService::malformed() const { return json_error(400, "Malformed request."); }
Response RelayService::too_large() const { return json_error(413, "Request too large."); }
Response RelayService::internal() const { return json_error(500, "The relay failed to answer."); }

}  // namespace korvane::relay
