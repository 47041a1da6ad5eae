// The socket side of a connection: the TLS handshake where there is one, reads into the
// connection machine, writes its answers, keeps its deadlines, and half-closes with a short
// linger so that a client reads the last answer. An unexpected exception inside is caught here,
// logged, and costs only this connection.
#include "http/session.hpp"

#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <exception>
#include <type_traits>
#include <vector>

#include "http/connection.hpp"

namespace korvane::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {
constexpr std::size_t kReadBytes = std::size_t{16} * 1024;
using TlsStream = net::ssl::stream<tcp::socket>;
}  // namespace

std::string_view refusal_name(Refusal refusal) {
    switch (refusal) {
        case Refusal::none:
            return "none";
        case Refusal::full:
            return "too many connections";
        case Refusal::address_full:
            return "too many connections from one address";
        case Refusal::address_handshakes:
            return "too many handshakes from one address";
    }
    return "unknown";
}

template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
public:
    static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

    template <class... Args>
    Session(std::shared_ptr<Service> service, std::shared_ptr<SessionTable> table, const std::string& peer,
            Args&&... args)
        : stream_(std::forward<Args>(args)...),
          timer_(stream_.get_executor()),
          limits_(service->limits()),
          connection_(std::move(service), peer),
          table_(std::move(table)) {
        peer_ = peer;
        handshaking_ = kTls;
    }

    void run() {
        if constexpr (!kTls) {
            // Answers are first written without waiting (see after); only a socket that does not
            // block can be written that way.
            error_code ec;
            stream_.non_blocking(true, ec);
            write_at_once_ = !ec;
        }
        net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
            self->guarded([&] {
                if constexpr (kTls) {
                    self->arm(self->limits_.handshake);
                    self->stream_.async_handshake(net::ssl::stream_base::server, [self](error_code ec) {
                        self->guarded([&] { self->on_handshake(ec); });
                    });
                } else {
                    self->arm(self->limits_.first_byte);
                    self->read();
                }
            });
        });
    }

    bool idle() const override { return idle_.load(std::memory_order_relaxed); }

    void evict() override {
        net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->close(); });
    }

private:
    tcp::socket& socket() {
        if constexpr (kTls)
            return stream_.next_layer();
        else
            return stream_;
    }

    // Runs one step of the session; an exception ends the connection, never the process.
    template <class F>
    void guarded(F&& step) {
        try {
            step();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Korvane HTTP service: a connection failed: %s\n", e.what());
            after(connection_.fail());
        } catch (...) {
            std::fprintf(stderr, "Korvane HTTP service: a connection failed.\n");
            after(connection_.fail());
        }
    }

    void note(std::string_view event) {
        if (table_->on_event) table_->on_event(event, peer_);
    }

    void on_handshake(error_code ec) {
        if (closed_) return;
        if (ec) {
            note(expired_ ? "handshake_timeout" : "handshake_failed");
            return close();
        }
        table_->handshake_done(*this);
        expired_ = false;
        arm(limits_.first_byte);
        read();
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
        timer_.async_wait([self = this->shared_from_this()](error_code ec) {
            self->timer_waiting_ = false;
            if (ec || self->closed_ || self->deadline_ == std::chrono::steady_clock::time_point::max()) return;
            if (std::chrono::steady_clock::now() < self->deadline_) return self->wait_for_deadline();
            self->expired_ = true;
            error_code ignored;
            self->socket().cancel(ignored);
        });
    }

    void read() {
        idle_.store(connection_.phase() == HttpConnection::Phase::idle, std::memory_order_relaxed);
        stream_.async_read_some(net::buffer(input_), [self = this->shared_from_this()](error_code ec, std::size_t n) {
            self->guarded([&] { self->on_read(ec, n); });
        });
    }

    void on_read(error_code ec, std::size_t n) {
        idle_.store(false, std::memory_order_relaxed);
        if (closed_) return;
        if (expired_) {
            if (connection_.phase() != HttpConnection::Phase::idle) note("client_timeout");
            return after(connection_.expire());
        }
        if (ec) return after(connection_.end_of_input());
        const std::uint64_t epoch = connection_.budget_epoch();
        HttpConnection::Output out = connection_.receive(std::string_view(input_.data(), n));
        if (connection_.budget_epoch() != epoch) arm(limits_.request);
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
            sent = socket().write_some(net::buffer(*wire), ec);
            if (ec == net::error::would_block || ec == net::error::try_again) {
                sent = 0;
            } else if (ec) {
                return close();
            } else if (sent == wire->size()) {
                return close_after ? linger() : read_on();
            }
        }
        arm(limits_.write);
        net::async_write(stream_, net::buffer(*wire) + sent,
                         [self = this->shared_from_this(), wire, close_after](error_code ec, std::size_t) {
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
                if (connection_.budget_epoch() != epoch) arm(limits_.request);
                return after(std::move(out));
            }
            // Between requests a kept-alive connection may wait as long as one request may take.
            arm(connection_.answered() == 0 ? limits_.first_byte : limits_.request);
        }
        read();
    }

    // Half-closes and drains what the client may still send (an unread body), so that closing
    // does not reset the connection before the client has read the answer. Over TLS the
    // drained bytes are records nobody decrypts: they are only read to be dropped.
    void linger() {
        error_code ignored;
        socket().shutdown(tcp::socket::shutdown_send, ignored);
        arm(limits_.linger);
        drain();
    }

    void drain() {
        socket().async_read_some(net::buffer(input_), [self = this->shared_from_this()](error_code ec, std::size_t n) {
            self->drained_ += n;
            if (ec || self->drained_ > self->limits_.linger_bytes) return self->close();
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
        socket().close(ignored);
        table_->remove(this);
    }

    Stream stream_;
    net::steady_timer timer_;
    const Limits limits_;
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

Refusal SessionTable::make_room(const std::string& peer, bool tls) {
    std::shared_ptr<SessionBase> evicted;
    {
        std::lock_guard lock(mutex_);
        if (auto it = by_address_.find(peer); it != by_address_.end()) {
            if (limits_.per_address && it->second.open >= limits_.per_address) return Refusal::address_full;
            if (tls && limits_.handshakes_per_address && it->second.handshaking >= limits_.handshakes_per_address)
                return Refusal::address_handshakes;
        }
        if (sessions_.size() < limits_.connections) return Refusal::none;
        bool made = false;
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
            auto session = it->lock();
            if (!session || session->idle()) {
                sessions_.erase(it);
                evicted = std::move(session);
                made = true;
                break;
            }
        }
        if (!made) return Refusal::full;
    }
    if (evicted) evicted->evict();
    return Refusal::none;
}

void SessionTable::add(const std::shared_ptr<SessionBase>& session) {
    std::lock_guard lock(mutex_);
    sessions_.push_back(session);
    auto& counts = by_address_[session->peer_];
    ++counts.open;
    if (session->handshaking_) ++counts.handshaking;
    session->counted_ = true;
}

void SessionTable::forget(SessionBase& s) {
    if (!s.counted_) return;
    s.counted_ = false;
    auto it = by_address_.find(s.peer_);
    if (it == by_address_.end()) return;
    if (it->second.open) --it->second.open;
    if (s.handshaking_ && it->second.handshaking) --it->second.handshaking;
    s.handshaking_ = false;
    if (it->second.open == 0) by_address_.erase(it);
}

void SessionTable::remove(SessionBase* session) {
    bool emptied = false;
    {
        std::lock_guard lock(mutex_);
        forget(*session);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            auto held = it->lock();
            if (held && held.get() != session) {
                ++it;
                continue;
            }
            it = sessions_.erase(it);
            if (held) break;
        }
        emptied = sessions_.empty();
    }
    if (emptied && on_empty) on_empty();
}

void SessionTable::handshake_done(SessionBase& session) {
    std::lock_guard lock(mutex_);
    if (!session.handshaking_) return;
    session.handshaking_ = false;
    if (!session.counted_) return;
    if (auto it = by_address_.find(session.peer_); it != by_address_.end() && it->second.handshaking)
        --it->second.handshaking;
}

void SessionTable::close_idle() {
    std::vector<std::shared_ptr<SessionBase>> idle;
    {
        std::lock_guard lock(mutex_);
        for (auto& weak : sessions_)
            if (auto session = weak.lock(); session && session->idle()) idle.push_back(std::move(session));
    }
    for (auto& session : idle) session->evict();
}

std::size_t SessionTable::size() {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

std::size_t SessionTable::from(const std::string& peer) {
    std::lock_guard lock(mutex_);
    auto it = by_address_.find(peer);
    return it == by_address_.end() ? 0 : it->second.open;
}

Refusal serve_connection(tcp::socket socket, std::shared_ptr<Service> service,
                         const std::shared_ptr<SessionTable>& table, net::ssl::context* tls) {
    error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec) {  // gone before it was served
        socket.close(ec);
        return Refusal::none;
    }
    std::string peer = remote.address().to_string();
    if (const Refusal refused = table->make_room(peer, tls != nullptr); refused != Refusal::none) {
        error_code ignored;
        socket.close(ignored);
        return refused;
    }
    if (tls) {
        auto session =
            std::make_shared<Session<TlsStream>>(std::move(service), table, std::move(peer), std::move(socket), *tls);
        table->add(session);
        session->run();
    } else {
        auto session =
            std::make_shared<Session<tcp::socket>>(std::move(service), table, std::move(peer), std::move(socket));
        table->add(session);
        session->run();
    }
    return Refusal::none;
}

}  // namespace korvane::http
