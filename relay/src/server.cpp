#include "server.hpp"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdio>
#include <functional>
#include <memory>
#include <unordered_set>

#include "log.hpp"
#include "routes.hpp"

namespace korvane::relay {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::chrono::seconds kHousekeeping{30};
constexpr std::chrono::seconds kShutdownGrace{5};
constexpr std::uint32_t kMaxHeader = 8192;
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerBytes = std::size_t{256} * 1024;

// What the server knows of a connection: enough to close it when it sits idle at shutdown.
class Connection {
public:
    virtual ~Connection() = default;
    virtual void close_if_idle() = 0;
};

// The open connections. Shared with each connection, because connections whose handlers are
// still queued when the loop stops are destroyed with the io_context, after the server.
struct Connections {
    std::unordered_set<Connection*> open;
    std::function<void()> on_empty;
    void remove(Connection* c) {
        open.erase(c);
        if (open.empty() && on_empty) on_empty();
    }
};

class Server {
public:
    Server(net::io_context& io, const Settings& settings, Relay& relay, ssl::context* tls)
        : io_(io),
          settings_(settings),
          relay_(relay),
          tls_(tls),
          acceptor_(io),
          signals_(io, SIGTERM, SIGINT),
          housekeeping_(io),
          grace_(io),
          connections_(std::make_shared<Connections>()) {
        connections_->on_empty = [this] {
            if (stopping_) grace_.cancel();
        };
    }
    ~Server() { connections_->on_empty = nullptr; }

    Result<void> listen(const Endpoint& at) {
        error_code ec;
        const tcp::endpoint endpoint{net::ip::make_address(at.address, ec), at.port};
        if (!ec) acceptor_.open(endpoint.protocol(), ec);
        if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
        if (ec)
            return fail(FailureCode::unavailable, "Cannot listen on " + settings_.listen + ": " + ec.message() + ".",
                        ec.message());
        return ok();
    }

    std::string bound() const {
        const auto e = acceptor_.local_endpoint();
        const auto a = e.address();
        return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(e.port());
    }

    void start() {
        accept();
        signals_.async_wait([this](error_code ec, int signal) {
            if (!ec) stop(signal);
        });
        schedule_housekeeping();
    }

    Relay& relay() { return relay_; }
    const Settings& settings() const { return settings_; }
    bool stopping() const { return stopping_; }
    const std::shared_ptr<Connections>& connections() const { return connections_; }

private:
    void accept();

    void schedule_housekeeping() {
        housekeeping_.expires_after(kHousekeeping);
        housekeeping_.async_wait([this](error_code ec) {
            if (ec || stopping_) return;
            relay_.housekeeping();
            schedule_housekeeping();
        });
    }

    // Stops taking connections, closes idle ones and lets requests in flight finish, within a grace.
    void stop(int signal) {
        stopping_ = true;
        log_event(Level::info, "stopping",
                  {{"signal", signal == SIGTERM ? "SIGTERM" : "SIGINT"}, {"connections", connections_->open.size()}});
        error_code ignored;
        acceptor_.close(ignored);
        housekeeping_.cancel();
        for (auto* c : std::vector<Connection*>(connections_->open.begin(), connections_->open.end()))
            c->close_if_idle();
        if (connections_->open.empty()) return;
        grace_.expires_after(kShutdownGrace);
        grace_.async_wait([this](error_code ec) {
            if (!ec) io_.stop();
        });
    }

    net::io_context& io_;
    const Settings& settings_;
    Relay& relay_;
    ssl::context* tls_;
    tcp::acceptor acceptor_;
    net::signal_set signals_;
    net::steady_timer housekeeping_;
    net::steady_timer grace_;
    std::shared_ptr<Connections> connections_;
    bool stopping_ = false;
};

template <class Stream>
class Session : public Connection, public std::enable_shared_from_this<Session<Stream>> {
public:
    template <class... Args>
    Session(Server& server, Args&&... args)
        : server_(server), connections_(server.connections()), stream_(std::forward<Args>(args)...) {
        connections_->open.insert(this);
    }
    ~Session() override { connections_->remove(this); }

    void run() {
        if constexpr (kTls) {
            lowest().expires_after(server_.settings().client_timeout);
            stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
                if (ec) return self->shutdown_socket();
                self->read();
            });
        } else {
            read();
        }
    }

    void close_if_idle() override {
        if (reading_ && buffer_.size() == 0 && !(parser_ && parser_->got_some())) shutdown_socket();
    }

private:
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

    beast::tcp_stream& lowest() {
        if constexpr (kTls)
            return beast::get_lowest_layer(stream_);
        else
            return stream_;
    }

    void read() {
        parser_.emplace();
        parser_->header_limit(kMaxHeader);
        parser_->body_limit(kMaxBody);
        reading_ = true;
        // One budget for the whole request: a client that trickles bytes is cut off when it ends.
        lowest().expires_after(server_.settings().client_timeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(error_code ec) {
        reading_ = false;
        if (ec == http::error::body_limit || ec == http::error::header_limit) {
            linger_ = true;
            return write(json_error(413, "Request too large."), false, false);
        }
        if (ec == beast::error::timeout) {
            log_event(Level::warn, "client_timeout", {{"partial", buffer_.size() > 0 || parser_->got_some()}});
            return shutdown_socket();
        }
        if (ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
            ec == net::error::operation_aborted || ec == ssl::error::stream_truncated)
            return shutdown_socket();
        if (ec) return write(json_error(400, "Malformed request."), false, false);

        auto& message = parser_->get();
        Request request;
        const auto sv = [](beast::string_view v) { return std::string_view(v.data(), v.size()); };
        request.method = sv(message.method_string());
        request.target = sv(message.target());
        if (auto it = message.find(http::field::authorization); it != message.end())
            request.authorization = sv(it->value());
        request.body = message.body();
        const bool keep = message.keep_alive() && !server_.stopping();
        write(server_.relay().handle(request), keep, true);
    }

    void write(Response answer, bool keep_alive, bool parsed) {
        auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(answer.status),
                                                                       parsed ? parser_->get().version() : 11);
        res->set(http::field::server, "korvane-relay");
        if (!answer.content_type.empty()) res->set(http::field::content_type, answer.content_type);
        bool cache_set = false;
        for (auto& [name, value] : answer.headers) {
            if (beast::iequals(name, "Cache-Control")) cache_set = true;
            res->set(name, value);
        }
        if (!cache_set) res->set(http::field::cache_control, "no-store");
        if (answer.status == 401) res->set(http::field::www_authenticate, "Bearer");
        res->set("X-Content-Type-Options", "nosniff");
        res->body() = std::move(answer.body);
        res->keep_alive(keep_alive);
        res->prepare_payload();
        lowest().expires_after(server_.settings().client_timeout);
        http::async_write(stream_, *res,
                          [self = this->shared_from_this(), res, keep_alive](error_code ec, std::size_t) {
                              if (ec) return self->shutdown_socket();
                              if (self->linger_) return self->drain(0);
                              if (!keep_alive || self->server_.stopping()) return self->shutdown_socket();
                              self->read();
                          });
    }

    // After refusing a body that is still arriving: reads and drops a bounded amount of it for a
    // short while, so that the client reads the answer instead of a reset connection.
    void drain(std::size_t dropped) {
        if (dropped == 0) lowest().expires_after(kLingerTime);
        if (dropped > kLingerBytes) return shutdown_socket();
        stream_.async_read_some(net::buffer(scratch_),
                                [self = this->shared_from_this(), dropped](error_code ec, std::size_t n) {
                                    if (ec) return self->shutdown_socket();
                                    self->drain(dropped + n);
                                });
    }

    void shutdown_socket() {
        error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close();
    }

    Server& server_;
    std::shared_ptr<Connections> connections_;
    Stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    bool reading_ = false;
    bool linger_ = false;
    std::array<char, 4096> scratch_{};
};

void Server::accept() {
    acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || stopping_) return;
        if (!ec) {
            if (connections_->open.size() >= settings_.max_connections) {
                log_event(Level::warn, "connection_refused", {{"reason", "too many connections"}});
                error_code ignored;
                socket.close(ignored);
            } else if (tls_) {
                std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(*this, std::move(socket), *tls_)->run();
            } else {
                std::make_shared<Session<beast::tcp_stream>>(*this, std::move(socket))->run();
            }
        }
        accept();
    });
}

Result<std::unique_ptr<ssl::context>> tls_context(const Settings& s) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    error_code ec;
    ctx->use_certificate_chain_file(s.cert, ec);
    if (ec) return fail(FailureCode::invalid_input, "Cannot read the certificate " + s.cert + ".", ec.message());
    ctx->use_private_key_file(s.key, ssl::context::pem, ec);
    if (ec) return fail(FailureCode::invalid_input, "Cannot read the private key " + s.key + ".", ec.message());
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
        return fail(FailureCode::invalid_input, "The private key does not match the certificate.");
    return ctx;
}

}  // namespace

Result<void> serve(const Settings& settings) {
    KORVANE_TRY(check_settings(settings));
    std::unique_ptr<ssl::context> tls;
    if (!settings.listen_plain) {
        KORVANE_ASSIGN(tls, tls_context(settings));
    }
    KORVANE_ASSIGN(auto store, open_store(settings.db));
    Notifier notifier;
    Relay relay(*store, settings, notifier);
    relay.housekeeping();

    net::io_context io{1};
    Server server(io, settings, relay, tls.get());
    KORVANE_TRY(server.listen(*parse_endpoint(settings.listen)));
    server.start();
    const std::string bound = server.bound();
    std::printf("listening on %s\n", bound.c_str());
    std::fflush(stdout);
    log_event(Level::info, "listening",
              {{"address", bound},
               {"tls", !settings.listen_plain},
               {"ttl_s", settings.ttl.count()},
               {"mailbox_cap", settings.mailbox_cap},
               {"rate_per_min", settings.rate},
               {"phone_dir", !settings.phone_dir.empty()}});
    io.run();
    log_event(Level::info, "stopped");
    return ok();
}

}  // namespace korvane::relay
