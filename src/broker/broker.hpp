// The local integration service: an HTTP/1.1 listener on 127.0.0.1 (a new port at every start)
// through which enrolled integrations submit, poll and consume permission requests.
//
// Threads: the accept loop (listener.cpp) and every connection (session.cpp) run on the shared io_context (each
// connection on its own strand). start(), stop() and status() are synchronous and never wait for the io_context: they
// bind or close the listener and touch the store lock only, so they may be called from any thread, including a handler
// or task already running on that io_context (e.g. an asynchronous command), without deadlock. The slot lock serialises
// them. The io_context must outlive the Broker; it may be run by any number of threads.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "broker/routes.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "store/store.hpp"

namespace boost::asio {
class io_context;
}

namespace korvane::broker {

// Whether the service runs, and its "http://127.0.0.1:PORT" endpoint while it does.
struct BrokerStatus {
    bool running = false;
    std::optional<std::string> address;

    OJson to_json() const;
    bool operator==(const BrokerStatus&) const = default;
};

class Broker {
public:
    // `clock` gives the wall-clock milliseconds the handlers work with.
    explicit Broker(boost::asio::io_context& io, std::int64_t (*clock)() = &now_ms);
    // Aborts a running accept loop; connections still open finish on the io_context and are
    // answered "Integration service is stopped.".
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Expires every pending and ready request, binds 127.0.0.1:0 and starts accepting.
    // "Integration service is already running." while a server runs; nothing is left running
    // after a failure.
    Result<BrokerStatus> start(const SharedStore& store);

    // Stops accepting (connections already open are refused by the handlers) and expires every
    // pending and ready request, also when nothing was running.
    Result<void> stop(const SharedStore& store);

    // Never fails: not running when the slot is empty, poisoned or its accept loop has ended.
    BrokerStatus status();

    // Connections the running service holds open (0 when stopped).
    std::size_t open_connections();

    struct Server;  // one running service instance

private:
    boost::asio::io_context& io_;
    std::int64_t (*clock_)();
    Guarded<std::shared_ptr<Server>> slot_;
};

}  // namespace korvane::broker
