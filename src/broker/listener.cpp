// The accept loop: hands every accepted socket to a session; survives a connection that went
// away before it was accepted and a momentary lack of descriptors or buffers.
#include "broker/listener.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <exception>

#include "broker/lifecycle.hpp"

namespace korvane::broker {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

Listener::Listener(net::io_context& io)
    : io_(io), acceptor_(net::make_strand(io)), backoff_(acceptor_.get_executor()) {}

void Listener::serve(std::shared_ptr<HttpState> state) {
    state_ = std::move(state);
    service_ = http_service(state_);
    net::dispatch(acceptor_.get_executor(), [self = shared_from_this()] { self->accept(); });
}

void Listener::abort() {
    aborted_.store(true);
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
        error_code ignored;
        self->acceptor_.close(ignored);
        self->backoff_.cancel();
    });
}

void Listener::accept() {
    if (aborted_.load()) return end();
    acceptor_.async_accept(net::make_strand(io_), [self = shared_from_this()](error_code ec, tcp::socket socket) {
        self->on_accept(ec, std::move(socket));
    });
}

void Listener::on_accept(error_code ec, tcp::socket socket) {
    if (!ec) {
        try {
            (void)http::serve_connection(std::move(socket), service_, sessions_);
        } catch (const std::exception& e) {  // e.g. no memory for the session: this one is dropped
            std::fprintf(stderr, "Korvane integration service: a connection could not be served: %s\n", e.what());
        }
        return accept();
    }
    if (aborted_.load()) return end();
    if (ec == net::error::connection_aborted || ec == net::error::connection_reset) return accept();
    if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory) {
        backoff_.expires_after(std::chrono::milliseconds(100));
        backoff_.async_wait([self = shared_from_this()](error_code) { self->accept(); });
        return;
    }
    // The listener failed: the service ends and no grant outlives it.
    state_->active->store(false);
    if (auto store = state_->store->lock()) (void)expire_all_permissions(**store);
    end();
}

}  // namespace korvane::broker
