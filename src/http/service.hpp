// What a server plugs into the shared connection machine: its limits, its decision on a
// request's header, its routes, and its own refusals. The machine does framing, deadlines and
// the order of things; a service only decides. Called on the connection's strand; a service
// shared by connections on several threads keeps its own state thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <variant>

#include "http/message.hpp"

namespace korvane::http {

struct Limits {
    std::size_t header_bytes = 8192;  // the most a request's header may take
    std::size_t body_bytes = 8192;    // the most a request's body may take once decoded
    // Chunk sizes, extensions, line ends and trailers a chunked body may carry on top.
    std::size_t framing_bytes = 4096;
    std::chrono::steady_clock::duration handshake = std::chrono::seconds(5);   // TLS only
    std::chrono::steady_clock::duration first_byte = std::chrono::seconds(1);  // of a new connection
    std::chrono::steady_clock::duration request = std::chrono::seconds(5);     // header, body and handler
    std::chrono::steady_clock::duration write = std::chrono::seconds(5);
    std::chrono::steady_clock::duration linger = std::chrono::seconds(2);  // draining before close
    std::size_t linger_bytes = std::size_t{64} * 1024;

    // What one connection buffers at most, and what one request's body may take on the wire.
    std::size_t max_buffered() const { return header_bytes + framing_bytes + body_bytes; }
    std::size_t max_body_wire() const { return body_bytes + framing_bytes; }
};

// Whatever a service keeps for a request it admitted (an identity, a permit) until answered.
class Ticket {
public:
    virtual ~Ticket() = default;
};

class Service {
public:
    virtual ~Service() = default;

    virtual const Limits& limits() const = 0;

    // Decides on a request once its header is read and its framing is sound: a ticket to read
    // the body and route, or the refusal to send (the body is then never read).
    virtual std::variant<std::unique_ptr<Ticket>, Response> admit(const Head& head) = 0;

    // Answers an admitted request with its whole body.
    virtual Response handle(Ticket& ticket, const Request& request) = 0;

    // Adds what every answer of this service carries (the 408 from timed_out excepted).
    virtual void finish(Response& response) const = 0;

    // Refusals of the machine itself, before finish() is applied.
    virtual Response malformed() const = 0;  // unparsable or loosely framed: 400, then close
    virtual Response too_large() const = 0;  // over a limit, or a body cut short: 413
    virtual Response internal() const = 0;   // the handler failed unexpectedly: 500
    // The request's time ran out: the answer to send as it is, or none to close silently.
    virtual std::optional<Response> timed_out() const = 0;

    // False while the server winds down: answers then close their connection.
    virtual bool keep_open() const { return true; }
};

}  // namespace korvane::http
