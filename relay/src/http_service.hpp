// The relay's routes as the shared HTTP connection machine sees them: every request is admitted
// to its routes (they authenticate), and every answer carries the relay's headers (HSTS over
// TLS). Used on the server's one thread.
#pragma once

#include <memory>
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
    bool keep_open() const override { return !stopping_; }

    // From now on every answer closes its connection.
    void stop() { stopping_ = true; }

private:
    Relay& relay_;
    const bool tls_;
    http::Limits limits_;
    bool stopping_ = false;
};

}  // namespace korvane::relay
