// The accept loop ("task") of one service instance on its own strand. `finished` turns true when
// the loop has ended, by abort or because the listener failed (then the service's grants end).
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "broker/routes.hpp"
#include "http/session.hpp"

namespace korvane::broker {

// How many connections one service keeps open; past it the oldest idle one is closed, or, when
// every one is busy with a request, the new one is.
inline constexpr std::size_t kMaxConnections = 128;

class Listener : public std::enable_shared_from_this<Listener> {
public:
    explicit Listener(boost::asio::io_context& io);

    // Bound and listening before the loop starts.
    boost::asio::ip::tcp::acceptor& acceptor() { return acceptor_; }

    // Starts the loop with the service's shared state.
    void serve(std::shared_ptr<HttpState> state);

    // Ends the loop without its epilogue; the caller does that work itself.
    void abort();

    bool finished() const { return finished_.load(); }

    // Connections open right now (for tests and benchmarks).
    std::size_t open_connections() { return sessions_->size(); }

private:
    void accept();
    void on_accept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
    void end() { finished_.store(true); }

    boost::asio::io_context& io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer backoff_;
    std::shared_ptr<HttpState> state_;
    std::shared_ptr<http::Service> service_;
    std::shared_ptr<http::SessionTable> sessions_ =
        std::make_shared<http::SessionTable>(http::TableLimits{kMaxConnections, 0, 0});
    std::atomic<bool> aborted_{false};
    std::atomic<bool> finished_{false};
};

}  // namespace korvane::broker
