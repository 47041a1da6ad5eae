// The relay's routes as the shared HTTP connection machine sees them: every request is admitted
// to its routes (they authenticate), and every answer carries the relay's headers (HSTS over
// TLS). Called from every I/O thread: TLS and HTTP run in parallel, while the routes, their
// rate limits and the store's one connection take one request at a time.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "http/service.hpp"
#include "routes.hpp"
#include "settings.hpp"

namespace korvane::relay {

class RelayService final : public http::Service {
public:
    RelayService(Relay& relay, const Settings& settings, bool tls);

    const http::Limits& limits() const override { return limits_; }
    std::variant<std::unique_ptr<http::Ticket>, Response> admit(const http::Head& head) override;
    Response handle(http::Ticket& ticket, const Request& request) override;
    void finish(Response& answer) const override;
    Response malformed() const override;
    Response too_large() const override;
    Response internal() const override;
    // A client that runs out of time is closed without an answer.
    std::optional<Response> timed_out() const override { return std::nullopt; }
    bool keep_open() const override { return !stopping_.load(std::memory_order_relaxed); }

    // From now on every answer closes its connection.
    void stop() { stopping_.store(true, std::memory_order_relaxed); }
    // The relay's periodic clean-up, between two requests.
    void housekeeping();

private:
    Relay& relay_;
    const bool tls_;
    http::Limits limits_;
    std::mutex relay_mutex_;
    std::atomic<bool> stopping_{false};
};

}  // namespace korvane::relay
