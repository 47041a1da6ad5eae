// The loopback listener and its connections on Boost.Beast: each connection reads a request
// header first, runs the guard on it and only then reads the body, so refusals never wait for or
// buffer a body. All handlers of one connection run on its strand. Bodies already buffered are
// parsed and answers that fit the socket are written on the spot, without a round through the
// io_context.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <limits>

#include "broker/broker.hpp"
#include "core/clock.hpp"

namespace korvane::broker {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kTimedOut = "Request timed out; no permission granted.";
constexpr std::string_view kTooLarge = "Request exceeds 8 KiB.";
constexpr std::chrono::seconds kWriteBudget{5};
constexpr std::chrono::seconds kLingerBudget{2};
constexpr std::size_t kLingerBytes = 64 * 1024;
constexpr std::uint64_t kNoLimitYet = std::numeric_limits<std::uint64_t>::max();

using Parser = http::request_parser<http::string_body>;
using Head = http::request<http::string_body>;

std::optional<std::string> field(const Head& head, http::field name) {
    auto it = head.find(name);
    if (it == head.end()) return std::nullopt;
    return std::string(it->value());
}

RequestHead head_of(const Head& head) {
    return RequestHead{field(head, http::field::origin), field(head, http::field::host),
                       field(head, http::field::authorization)};
}

// After the guard admitted the head: a declared length over the limit is refused at once; a
// chunked body is limited while it is read.
bool body_too_large(Parser& parser) {
    if (auto length = parser.content_length(); length && *length > kMaxBodyBytes) return true;
    parser.body_limit(kMaxBodyBytes);
    return false;
}

HttpRequest request_of(const Head& message) {
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.content_type = field(message, http::field::content_type);
    request.body = message.body();
    return request;
}

HttpResponse timed_out() { return error(408, kTimedOut); }

HttpResponse too_large() {
    HttpResponse r = error(413, kTooLarge);
    add_safety_headers(r);
    return r;
}

HttpResponse refused(HttpResponse r) {
    add_safety_headers(r);
    return r;
}

HttpResponse bad_request() {
    HttpResponse r;
    r.status = 400;
    return r;
}

// The whole answer as bytes on the wire: status line, header and body.
std::string wire_response(HttpResponse&& answer, unsigned version, bool keep_alive) {
    http::response<http::string_body> res{static_cast<http::status>(answer.status), version};
    if (!answer.content_type.empty()) res.set(http::field::content_type, answer.content_type);
    for (const auto& [name, value] : answer.headers) res.set(name, value);
    res.body() = std::move(answer.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    http::response_serializer<http::string_body> serializer{res};
    std::string out;
    error_code ec;
    while (!ec && !serializer.is_done()) {
        serializer.next(ec, [&](error_code&, const auto& buffers) {
            for (auto piece : boost::beast::buffers_range_ref(buffers))
                out.append(static_cast<const char*>(piece.data()), piece.size());
            serializer.consume(boost::beast::buffer_bytes(buffers));
        });
    }
    return out;
}

// One connection: a loop of requests, each read header first, guarded, then read in full.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::shared_ptr<HttpState> state)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), state_(std::move(state)) {}

    void run() {
        // Answers are first written without waiting (see finish); only a socket that does not
        // block can be written that way.
        error_code ec;
        socket_.non_blocking(true, ec);
        write_at_once_ = !ec;
        net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->read_header(); });
    }

private:
    // One lazily re-armed deadline per connection: arming only moves `deadline_`; the timer wakes
    // at the deadline it was set for and, if the deadline moved later meanwhile, sleeps again.
    // So a request costs no timer operation unless it actually runs out of time. On expiry the
    // socket's operations are cancelled and `expired_` tells their handlers why.
    void arm(std::chrono::steady_clock::duration budget) {
        expired_ = false;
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

    void read_header() {
        parser_.emplace();
        // The guard decides on the body after the header. (An empty limit would refuse every
        // declared length in this Beast version, so the largest value stands for "none yet".)
        parser_->body_limit(kNoLimitYet);
        admission_.reset();
        arm(kRequestBudget);
        http::async_read_header(socket_, buffer_, *parser_,
                                [self = shared_from_this()](error_code ec, std::size_t) { self->on_header(ec); });
    }

    void on_header(error_code ec) {
        if (ec) {
            // A quiet idle connection just ends; a request cut short by the clock gets the 408.
            if (expired_ && (parser_->got_some() || buffer_.size() > 0)) return finish(timed_out(), false);
            if (ec == http::error::end_of_stream || expired_ || ec == net::error::operation_aborted ||
                ec == net::error::connection_reset || ec == net::error::eof)
                return close();
            return finish(bad_request(), false);
        }
        arm(kRequestBudget);  // the guard, body and handler share one budget from here
        auto admitted = guard_head(*state_, head_of(parser_->get()));
        // A refused request without a body leaves the connection usable; an unread body does not.
        const bool reusable = parser_->is_done() && parser_->get().keep_alive();
        if (auto* refusal = std::get_if<HttpResponse>(&admitted)) return finish(refused(std::move(*refusal)), reusable);
        admission_.emplace(std::move(std::get<Admission>(admitted)));
        if (body_too_large(*parser_)) return finish(too_large(), false);
        if (parser_->is_done()) return on_body({});
        if (boost::beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
            auto cont =
                std::make_shared<http::response<http::empty_body>>(http::status::continue_, parser_->get().version());
            http::async_write(socket_, *cont, [self = shared_from_this(), cont](error_code ec, std::size_t) {
                if (ec) return self->expired_ ? self->finish(timed_out(), false) : self->close();
                self->read_body();
            });
            return;
        }
        read_body();
    }

    // The body usually arrived with the header: it is parsed from the buffer at once, and only a
    // body still on its way is waited for.
    void read_body() {
        error_code ec;
        while (!parser_->is_done() && buffer_.size() > 0) {
            const std::size_t used = parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec == http::error::need_more) {
                ec = {};
                break;
            }
            if (ec) return on_body(ec);
            if (used == 0) break;
        }
        if (parser_->is_done()) return on_body({});
        http::async_read(socket_, buffer_, *parser_,
                         [self = shared_from_this()](error_code ec, std::size_t) { self->on_body(ec); });
    }

    void on_body(error_code ec) {
        if (expired_) return finish(timed_out(), false);
        if (ec) return finish(too_large(), false);
        HttpRequest request = request_of(parser_->get());
        HttpResponse answer = route(*state_, admission_->client, request, now_ms());
        admission_.reset();  // the permit is held until the response is produced
        add_safety_headers(answer);
        finish(std::move(answer), parser_->get().keep_alive());
    }

    // Writes the answer; keeps the connection for the next request only after a fully read one.
    // A small answer normally fits the socket's send buffer and is written on the spot, which
    // saves a round through the io_context (and a wake-up of another of its threads); the rest
    // of an answer that does not fit is written asynchronously within the write budget.
    void finish(HttpResponse answer, bool keep_alive) {
        admission_.reset();
        const unsigned version = parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
        auto wire = std::make_shared<std::string>(wire_response(std::move(answer), version, keep_alive));
        std::size_t sent = 0;
        if (write_at_once_) {
            error_code ec;
            sent = socket_.write_some(net::buffer(*wire), ec);
            if (ec == net::error::would_block || ec == net::error::try_again) {
                sent = 0;
            } else if (ec) {
                return close();
            } else if (sent == wire->size()) {
                return written(keep_alive);
            }
        }
        arm(kWriteBudget);
        net::async_write(socket_, net::buffer(*wire) + sent,
                         [self = shared_from_this(), wire, keep_alive](error_code ec, std::size_t) {
                             self->disarm();
                             if (ec) return self->close();
                             self->written(keep_alive);
                         });
    }

    void written(bool keep_alive) {
        if (keep_alive) return read_header();
        linger();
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
        socket_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](error_code ec, std::size_t n) {
            self->drained_ += n;
            if (ec || self->drained_ > kLingerBytes) return self->close();
            self->drain();
        });
    }

    void close() {
        closed_ = true;
        disarm();
        timer_.cancel();  // releases the session now rather than at the deadline
        error_code ignored;
        socket_.close(ignored);
    }

    tcp::socket socket_;
    net::steady_timer timer_;
    std::shared_ptr<HttpState> state_;
    boost::beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    std::optional<Admission> admission_;
    std::array<char, 4096> scratch_{};
    std::size_t drained_ = 0;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    bool timer_waiting_ = false;
    bool write_at_once_ = false;
    bool expired_ = false;
    bool closed_ = false;
};

}  // namespace

// The accept loop ("task") of one service instance. finished is set when the loop has ended.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    explicit Listener(net::io_context& io)
        : io_(io), acceptor_(net::make_strand(io)), backoff_(acceptor_.get_executor()) {}

    // Bound and listening before the loop starts.
    tcp::acceptor& acceptor() { return acceptor_; }

    // Starts the loop with the service's shared state.
    void serve(std::shared_ptr<HttpState> state) {
        state_ = std::move(state);
        net::dispatch(acceptor_.get_executor(), [self = shared_from_this()] { self->accept(); });
    }

    // Ends the loop without its epilogue; the caller does that work itself.
    void abort() {
        aborted_.store(true);
        net::post(acceptor_.get_executor(), [self = shared_from_this()] {
            error_code ignored;
            self->acceptor_.close(ignored);
            self->backoff_.cancel();
        });
    }

    bool finished() const { return finished_.load(); }

private:
    void accept() {
        if (aborted_.load()) return end();
        acceptor_.async_accept(net::make_strand(io_), [self = shared_from_this()](error_code ec, tcp::socket socket) {
            self->on_accept(ec, std::move(socket));
        });
    }

    void on_accept(error_code ec, tcp::socket socket) {
        if (!ec) {
            std::make_shared<Session>(std::move(socket), state_)->run();
            return accept();
        }
        if (aborted_.load()) return end();
        // A connection that went away before it was accepted, or a momentary lack of descriptors
        // or buffers, does not end the service.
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

    void end() { finished_.store(true); }

    net::io_context& io_;
    tcp::acceptor acceptor_;
    net::steady_timer backoff_;
    std::shared_ptr<HttpState> state_;
    std::atomic<bool> aborted_{false};
    std::atomic<bool> finished_{false};
};

struct Broker::Server {
    std::string url;
    std::shared_ptr<std::atomic<bool>> active;
    std::shared_ptr<Listener> task;

    bool finished() const { return task->finished(); }
};

OJson BrokerStatus::to_json() const {
    OJson j = OJson::object();
    j["running"] = running;
    j["address"] = to_ojson(address);
    return j;
}

Broker::Broker(net::io_context& io) : io_(io) {}

Broker::~Broker() {
    if (auto slot = slot_.lock()) {
        if (auto& server = **slot) {
            server->active->store(false);
            server->task->abort();
        }
    }
}

Result<BrokerStatus> Broker::start(SharedStore store) {
    auto slot = slot_.lock();
    if (!slot) return fail("Integration service unavailable.");
    if (**slot && !(**slot)->finished()) return fail("Integration service is already running.");
    {
        auto guard = store->lock();
        if (!guard) return fail("Storage unavailable.");
        KORVANE_TRY(expire_all_permissions(**guard));
    }

    auto active = std::make_shared<std::atomic<bool>>(true);
    auto listener = std::make_shared<Listener>(io_);
    tcp::acceptor& acceptor = listener->acceptor();
    error_code ec;
    const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail("Cannot bind local integration service: " + ec.message());
    acceptor.non_blocking(true, ec);
    if (ec) return fail("Cannot configure local listener.");
    const tcp::endpoint bound = acceptor.local_endpoint(ec);
    if (ec) return fail("Cannot obtain listener address.");
    const std::string address = bound.address().to_string() + ":" + std::to_string(bound.port());
    listener->serve(std::make_shared<HttpState>(store, address, active));

    auto server = std::make_shared<Server>();
    server->url = "http://" + address;
    server->active = active;
    server->task = listener;
    **slot = server;
    return BrokerStatus{true, server->url};
}

Result<void> Broker::stop(SharedStore store) {
    {
        auto slot = slot_.lock();
        if (!slot) return fail("Integration service unavailable.");
        if (auto server = std::exchange(**slot, nullptr)) {
            server->active->store(false);
            server->task->abort();
        }
    }
    auto guard = store->lock();
    if (!guard) return fail("Storage unavailable.");
    return expire_all_permissions(**guard);
}

BrokerStatus Broker::status() {
    auto slot = slot_.lock();
    if (!slot || !**slot || (**slot)->finished()) return BrokerStatus{false, std::nullopt};
    return BrokerStatus{true, (**slot)->url};
}

std::optional<HttpResponse> answer_raw_request(HttpState& state, std::string_view bytes) {
    Parser parser;
    parser.body_limit(kNoLimitYet);
    parser.eager(false);
    error_code ec;
    std::size_t used = parser.put(net::buffer(bytes.data(), bytes.size()), ec);
    if (ec == http::error::need_more) return std::nullopt;
    if (ec) return bad_request();
    if (!parser.is_header_done()) return std::nullopt;
    bytes.remove_prefix(used);

    auto admitted = guard_head(state, head_of(parser.get()));
    if (auto* refusal = std::get_if<HttpResponse>(&admitted)) return refused(std::move(*refusal));
    Admission admission = std::move(std::get<Admission>(admitted));
    if (body_too_large(parser)) return too_large();
    parser.eager(true);
    while (!parser.is_done()) {
        used = parser.put(net::buffer(bytes.data(), bytes.size()), ec);
        if (ec == http::error::need_more) return std::nullopt;
        if (ec) return too_large();
        if (used == 0) return std::nullopt;
        bytes.remove_prefix(used);
    }
    HttpResponse answer = route(state, admission.client, request_of(parser.get()), now_ms());
    add_safety_headers(answer);
    return answer;
}

}  // namespace korvane::broker
