// One HTTP/1.1 connection as a state machine without a socket: bytes go in, and what comes out
// is what to write and whether to close afterwards. The session (session.cpp) feeds it what the
// socket delivers; the fuzzer feeds it arbitrary bytes. Each request is read header first,
// framed strictly, put before the service, and only then is its body read, so refusals never
// wait for or buffer a body. Not thread-safe: one connection, one strand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/service.hpp"

namespace korvane::http {

class HttpConnection {
public:
    enum class Phase {
        idle,  // waiting for the first byte of a request
        head,  // reading a request's header
        body,  // admitted: reading its body
        done,  // answered with close; nothing more is read
    };

    // What to do after a call: write `bytes` (possibly none), then close or read on.
    struct Output {
        std::string bytes;
        bool close = false;
    };

    // `peer` is the client's address as text, handed to the service with every request.
    explicit HttpConnection(std::shared_ptr<Service> service, std::string peer = {});
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // Takes bytes as received (or none, to go on with bytes already buffered after an answer).
    // Answers at most one request per call; call again with no bytes while buffered() is true.
    Output receive(std::string_view bytes);

    // The request's time is up: a request under way gets the service's timeout answer, if any;
    // an idle connection closes.
    Output expire();

    // The peer finished sending: a body cut short is answered 413; otherwise the connection closes.
    Output end_of_input();

    // The connection's handler failed unexpectedly: answered 500 where a request was under way.
    Output fail();

    Phase phase() const { return phase_; }
    // Rises whenever the request budget starts again: at a request's first byte and once its
    // header is complete (the guard, the body and the handler share one budget from there).
    std::uint64_t budget_epoch() const { return epoch_; }
    // Bytes received but not yet parsed (the start of a pipelined request).
    bool buffered() const { return !pending_.empty(); }
    std::size_t buffered_bytes() const { return pending_.size(); }
    // How many requests were answered so far.
    std::uint64_t answered() const { return answered_; }
    const Service& service() const { return *service_; }

private:
    struct Request;

    Output read_head();
    Output admit();
    Output read_body();
    Output answer(Response response, bool keep_alive);
    Response finished(Response response) const;

    std::shared_ptr<Service> service_;
    const Limits limits_;
    std::string peer_;
    std::unique_ptr<Request> request_;
    std::string pending_;
    Phase phase_ = Phase::idle;
    std::uint64_t epoch_ = 0;
    std::uint64_t answered_ = 0;
    std::size_t body_wire_bytes_ = 0;
    bool continue_sent_ = false;
};

}  // namespace korvane::http
