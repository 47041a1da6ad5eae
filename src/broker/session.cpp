// The socket side of a connection: reads into the connection machine, writes its answers, keeps
// its deadlines, and half-closes with a short linger so that a client reads the last answer.
// An unexpected exception inside is caught here, logged, and costs only this connection.
#include "broker/session.hpp"

#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <exception>

#include "broker/connection.hpp"

namespace korvane::broker {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {
constexpr std::chrono::seconds kWriteBudget{5};
constexpr std::chrono::seconds kLingerBudget{2};
constexpr std::size_t kLingerBytes = std::size_t{64} * 1024;
constexpr std::size_t kReadBytes = std::size_t{16} * 1024;
}  // namespace

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::shared_ptr<HttpState> state, std::shared_ptr<SessionTable> table)
        : socket_(std::move(socket)),
          timer_(socket_.get_executor()),
          connection_(std::move(state)),
          table_(std::move(table)) {}

    void run() {
        // Answers are first written without waiting (see write); only a socket that does not
        // block can be written that way.
        error_code ec;
        socket_.non_blocking(true, ec);
        write_at_once_ = !ec;
        net::dispatch(socket_.get_executor(), [self = shared_from_this()] {
            self->guarded([&] {
                self->arm(kFirstByteBudget);
                self->read();
            });
        });
    }

    // Waiting for the first byte of a request: may be closed to make room.
    bool idle() const { return idle_.load(std::memory_order_relaxed); }

    // Closes from another strand.
    void evict() {
        net::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
    }

private:
    // Runs one step of the session; an exception ends the connection, never the process.
    template <class F>
    void guarded(F&& step) {
        try {
            step();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Korvane integration service: a connection failed: %s\n", e.what());
            after(connection_.fail());
        } catch (...) {
            std::fprintf(stderr, "Korvane integration service: a connection failed.\n");
            after(connection_.fail());
        }
    }

    // One lazily re-armed deadline per connection: arming only moves `deadline_`; the timer wakes
    // at the deadline it was set for and, if the deadline moved later meanwhile, sleeps again.
    // So a request costs no timer operation unless it actually runs out of time.
    void arm(std::chrono::steady_clock::duration budget) {
        deadline_ = std::chrono::steady_clock::now() + budget;
        if (!timer_waiting_) wait_for_deadline();
    }

    void disarm() { deadline_ = std::chrono::steady_clock::time_point::max(); }

    void wait_for_deadline() {
        timer_waiting_ = true;
        timer_.expires_at(deadline_);
        timer_.async_wait([self = shared_from_this()](error_code ec) {
            self->timer_waiting_ = false;
            if (ec || self->closed_ || self->deadline_ == std::chrono::steady_clock::time_point::max()) return;
            if (std::chrono::steady_clock::now() < self->deadline_) return self->wait_for_deadline();
            self->expired_ = true;
            error_code ignored;
            self->socket_.cancel(ignored);
        });
    }

    void read() {
        idle_.store(connection_.phase() == HttpConnection::Phase::idle, std::memory_order_relaxed);
        socket_.async_read_some(net::buffer(input_), [self = shared_from_this()](error_code ec, std::size_t n) {
            self->guarded([&] { self->on_read(ec, n); });
        });
    }

    void on_read(error_code ec, std::size_t n) {
        idle_.store(false, std::memory_order_relaxed);
        if (closed_) return;
        if (expired_) return after(connection_.expire());
        if (ec) return after(connection_.end_of_input());
        const std::uint64_t epoch = connection_.budget_epoch();
        HttpConnection::Output out = connection_.receive(std::string_view(input_.data(), n));
        if (connection_.budget_epoch() != epoch) arm(kRequestBudget);
        after(std::move(out));
    }

    // Writes what the connection answered, then reads on or lingers and closes.
    void after(HttpConnection::Output out) {
        if (closed_) return;
        // Nothing to answer and nothing to protect: an idle or cut-off connection just closes.
        if (out.bytes.empty()) return out.close ? close() : read_on();
        auto wire = std::make_shared<std::string>(std::move(out.bytes));
        const bool close_after = out.close;
        std::size_t sent = 0;
        if (write_at_once_) {
            // A small answer normally fits the socket's send buffer and is written on the spot,
            // which saves a round through the io_context.
            error_code ec;
            sent = socket_.write_some(net::buffer(*wire), ec);
            if (ec == net::error::would_block || ec == net::error::try_again) {
                sent = 0;
            } else if (ec) {
                return close();
            } else if (sent == wire->size()) {
                return close_after ? linger() : read_on();
            }
        }
        arm(kWriteBudget);
        net::async_write(socket_, net::buffer(*wire) + sent,
                         [self = shared_from_this(), wire, close_after](error_code ec, std::size_t) {
                             self->guarded([&] {
                                 if (ec) return self->close();
                                 if (close_after) return self->linger();
                                 self->read_on();
                             });
                         });
    }

    // After an answer or a partial read: goes on with bytes already buffered, else reads.
    void read_on() {
        expired_ = false;
        if (connection_.phase() == HttpConnection::Phase::idle) {
            if (connection_.buffered()) {
                const std::uint64_t epoch = connection_.budget_epoch();
                HttpConnection::Output out = connection_.receive({});
                if (connection_.budget_epoch() != epoch) arm(kRequestBudget);
                return after(std::move(out));
            }
            // Between requests a kept-alive connection may wait as long as one request may take.
            arm(connection_.answered() == 0 ? kFirstByteBudget : kRequestBudget);
        }
        read();
    }

    // Half-closes and drains what the client may still send (an unread body), so that closing
    // does not reset the connection before the client has read the answer.
    void linger() {
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        arm(kLingerBudget);
        drain();
    }

    void drain() {
        socket_.async_read_some(net::buffer(input_), [self = shared_from_this()](error_code ec, std::size_t n) {
            self->drained_ += n;
            if (ec || self->drained_ > kLingerBytes) return self->close();
            self->drain();
        });
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        idle_.store(false, std::memory_order_relaxed);
        disarm();
        timer_.cancel();  // releases the session now rather than at the deadline
        error_code ignored;
        socket_.close(ignored);
        table_->remove(this);
    }

    tcp::socket socket_;
    net::steady_timer timer_;
    HttpConnection connection_;
    std::shared_ptr<SessionTable> table_;
    std::array<char, kReadBytes> input_{};
    std::size_t drained_ = 0;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    std::atomic<bool> idle_{true};
    bool timer_waiting_ = false;
    bool write_at_once_ = false;
    bool expired_ = false;
    bool closed_ = false;
};

bool SessionTable::make_room() {
    std::lock_guard lock(mutex_);
    if (sessions_.size() < kMaxConnections) return true;
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        auto session = it->lock();
        if (!session) {
            sessions_.erase(it);
            return true;
        }
        if (session->idle()) {
            sessions_.erase(it);
            session->evict();
            return true;
        }
    }
    return false;
}

void SessionTable::add(const std::shared_ptr<Session>& session) {
    std::lock_guard lock(mutex_);
    sessions_.push_back(session);
}

void SessionTable::remove(const Session* session) {
    std::lock_guard lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        auto held = it->lock();
        if (held && held.get() != session) {
            ++it;
            continue;
        }
        it = sessions_.erase(it);
        if (held) return;
    }
}

std::size_t SessionTable::size() {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

void serve_connection(tcp::socket socket, std::shared_ptr<HttpState> state,
                      const std::shared_ptr<SessionTable>& table) {
    if (!table->make_room()) {
        error_code ignored;
        socket.close(ignored);
        return;
    }
    auto session = std::make_shared<Session>(std::move(socket), std::move(state), table);
    table->add(session);
    session->run();
}

}  // namespace korvane::broker
