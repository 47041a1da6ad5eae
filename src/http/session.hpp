// A connection on a socket (plain, or TLS over it), and the table of a server's open sessions
// with its caps: in all, per client address, and per address still in the TLS handshake.
// Threads: each session runs on its socket's executor (a strand where the io_context has
// several threads); the table is locked for its short updates.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/service.hpp"

namespace korvane::http {

class SessionBase;

struct TableLimits {
    std::size_t connections = 128;           // open at most; past it the oldest idle one is closed
    std::size_t per_address = 0;             // open from one client address (0: no cap)
    std::size_t handshakes_per_address = 0;  // still in the TLS handshake from one address (0: no cap)
};

// Why a connection was not served.
enum class Refusal { none, full, address_full, address_handshakes };
std::string_view refusal_name(Refusal refusal);

class SessionTable {
public:
    explicit SessionTable(TableLimits limits = {}) : limits_(limits) {}

    // Something happened to a connection from `peer` that the server may want in its log:
    // "client_timeout", "handshake_failed". Called on the session's strand.
    std::function<void(std::string_view event, const std::string& peer)> on_event;
    // Called when the last session left (on that session's strand), once set.
    std::function<void()> on_empty;

    // Makes room for one more connection from `peer`: closes the oldest idle one when the table
    // is full; refuses when every one is busy or the address already holds its share.
    Refusal make_room(const std::string& peer, bool tls);
    void add(const std::shared_ptr<SessionBase>& session);
    void remove(SessionBase* session);
    // The session finished its TLS handshake.
    void handshake_done(SessionBase& session);
    // Closes every session that waits for a request or a handshake (when the server stops).
    void close_idle();
    std::size_t size();
    std::size_t from(const std::string& peer);

private:
    struct Counts {
        std::size_t open = 0;
        std::size_t handshaking = 0;
    };
    void forget(SessionBase& session);

    const TableLimits limits_;
    std::mutex mutex_;
    std::list<std::weak_ptr<SessionBase>> sessions_;  // oldest first
    std::unordered_map<std::string, Counts> by_address_;
};

// What the table sees of a session.
class SessionBase {
public:
    virtual ~SessionBase() = default;
    // Waiting for the first byte of a request or for its handshake: may be closed to make room.
    virtual bool idle() const = 0;
    // Closes from another strand.
    virtual void evict() = 0;
    const std::string& peer() const { return peer_; }
    bool handshaking() const { return handshaking_; }

protected:
    friend class SessionTable;
    std::string peer_;
    bool handshaking_ = false;  // counted as in the handshake (under the table's lock)
    bool counted_ = false;      // counted in the table's address counts (under the table's lock)
};

// Reads what the socket delivers into an HttpConnection and writes what it answers, within the
// connection's deadlines. With `tls`, the TLS handshake comes first, within Limits::handshake.
// Returns why the connection was refused (the socket is then closed), or Refusal::none.
Refusal serve_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<Service> service,
                         const std::shared_ptr<SessionTable>& table, boost::asio::ssl::context* tls = nullptr);

}  // namespace korvane::http
