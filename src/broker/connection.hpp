// One HTTP/1.1 connection of the loopback service as a state machine without a socket: bytes go
// in, and what comes out is what to write and whether to close afterwards. The Beast session
// (session.cpp) feeds it what the socket delivers; the fuzzer feeds it arbitrary bytes. Each
// request is read header first, framed strictly, guarded, and only then is its body read, so
// refusals never wait for or buffer a body. Not thread-safe: one connection, one strand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "broker/routes.hpp"

namespace korvane::broker {

// The most a request's header may take (Beast's header limit, enforced by the parser).
inline constexpr std::size_t kMaxHeaderBytes = 8192;
// Chunk sizes, extensions, line ends and trailers a chunked body of up to kMaxBodyBytes may carry.
inline constexpr std::size_t kMaxFramingBytes = 4096;
// What one connection buffers at most, and what the body of one request may take on the wire.
inline constexpr std::size_t kMaxBufferedBytes = kMaxHeaderBytes + kMaxFramingBytes + kMaxBodyBytes;
inline constexpr std::size_t kMaxBodyWireBytes = kMaxBodyBytes + kMaxFramingBytes;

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

    explicit HttpConnection(std::shared_ptr<HttpState> state);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // Takes bytes as received (or none, to go on with bytes already buffered after an answer).
    // Answers at most one request per call; call again with no bytes while buffered() is true.
    Output receive(std::string_view bytes);

    // The request's time is up: a request under way is answered 408; an idle connection closes.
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

private:
    struct Request;

    Output read_head();
    Output admit();
    Output read_body();
    Output answer(HttpResponse response, bool keep_alive);

    std::shared_ptr<HttpState> state_;
    std::unique_ptr<Request> request_;
    std::string pending_;
    Phase phase_ = Phase::idle;
    std::uint64_t epoch_ = 0;
    std::uint64_t answered_ = 0;
    std::size_t body_wire_bytes_ = 0;
    bool continue_sent_ = false;
};

}  // namespace korvane::broker
