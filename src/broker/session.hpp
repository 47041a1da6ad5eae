// A connection of the loopback service on a socket, and the table of a service's open sessions.
// Threads: each session runs on its own strand; the table is locked for its short updates.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include "broker/routes.hpp"

namespace korvane::broker {

// How many connections one service keeps open; past it the oldest idle one is closed, or, when
// every one is busy with a request, the new one is.
inline constexpr std::size_t kMaxConnections = 128;
// How long a new connection may stay silent before its first byte.
inline constexpr std::chrono::seconds kFirstByteBudget{1};

class Session;

class SessionTable {
public:
    // Makes room for one more connection; false when every open one is busy.
    bool make_room();
    void add(const std::shared_ptr<Session>& session);
    void remove(const Session* session);
    std::size_t size();

private:
    std::mutex mutex_;
    std::list<std::weak_ptr<Session>> sessions_;  // oldest first
};

// Reads what the socket delivers into an HttpConnection and writes what it answers, within the
// connection's deadlines.
void serve_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<HttpState> state,
                      const std::shared_ptr<SessionTable>& table);

}  // namespace korvane::broker
