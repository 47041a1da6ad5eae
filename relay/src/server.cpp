/*
 * Runs the relay. serve() first validates the settings and the open-file limit. It then builds the
 * TLS context, opens the mail store and, when a VAPID subject is set, the push store and its key.
 * Finally it starts a Server on an io_context that settings.threads threads run. Server accepts
 * connections and hands each one to http::serve_connection with the shared RelayService and
 * SessionTable. It also backs off when descriptors run out, runs housekeeping every 30 seconds and
 * shuts down on SIGTERM or SIGINT. Its acceptor, signal set and timers share one strand, so
 * stopping_ and the backoff state are touched only from handlers on that strand.
 */
#include "server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "http/session.hpp"
#include "http_service.hpp"
#include "log.hpp"
#include "routes.hpp"

namespace korvane::relay {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// The interval of the periodic housekeeping, which runs on the server strand.
constexpr std::chrono::seconds kHousekeeping{30};
// How long requests in flight may keep running after a stop signal before the io_context is
// stopped.
constexpr std::chrono::seconds kShutdownGrace{5};
// After descriptor exhaustion the accept delay doubles from 50 ms up to a 1000 ms ceiling: 50,
// 100, 200, 400, 800, 1000, 1000, and so on.
constexpr std::chrono::milliseconds kFirstBackoff{50};
constexpr std::chrono::milliseconds kLongestBackoff{1000};

// The accept loop, the signals and the timers run on one strand; each connection runs on a strand
// of its own, so its handlers never overlap while different connections use every I/O thread.
class Server {
public:
    Server(net::io_context& io, const Settings& settings, Relay& relay, ssl::context* tls)
        : io_(io),
          strand_(net::make_strand(io)),
          settings_(settings),
          tls_(tls),
          acceptor_(strand_),
          signals_(strand_, SIGTERM, SIGINT),
          housekeeping_(strand_),
          grace_(strand_),
          backoff_(strand_),
          service_(std::make_shared<RelayService>(relay, settings, tls != nullptr)),
          sessions_(std::make_shared<http::SessionTable>(http::TableLimits{
              settings.max_connections, settings.max_connections_per_address, settings.max_handshakes_per_address})) {
        // The last connection may end on any thread; the grace timer belongs to the strand.
        sessions_->on_empty = [this] {
            // on_empty may fire on a connection's strand, so posting moves the cancel onto
            // strand_, where grace_ and stopping_ live; a cancelled grace timer never calls
            // io_.stop.
            net::post(strand_, [this] {
                if (stopping_) grace_.cancel();
            });
        };
        // Table events are logged with the keyed client tag, not the raw address.
        sessions_->on_event = [](std::string_view event, const std::string& peer) {
            log_event(Level::warn, event, {{"client", client_tag(peer)}});
        };
    }
    ~Server() {
        // sessions_ is shared with the connections and can outlive this Server; clearing the
        // callbacks keeps late events from reaching a destroyed object.
        sessions_->on_empty = nullptr;
        sessions_->on_event = nullptr;
    }

    Result<void> listen(const Endpoint& at) {
        // Each step runs only if every step before it succeeded, and the first error is reported
        // with the listen setting in the message.
        error_code ec;
        const tcp::endpoint endpoint{net::ip::make_address(at.address, ec), at.port};
        if (!ec) acceptor_.open(endpoint.protocol(), ec);
        // reuse_address lets a restarted relay bind while connections of the previous process
        // linger in TIME_WAIT.
        if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
        if (ec)
            return fail(FailureCode::unavailable, "Cannot listen on " + settings_.listen + ": " + ec.message() + ".",
                        ec.message());
        return ok();
    }

    std::string bound() const {
        // Reads the endpoint that was actually bound, so a listen port of 0 prints the port the
        // system chose; IPv6 addresses come out bracketed, as in [::1]:8443.
        const auto e = acceptor_.local_endpoint();
        const auto a = e.address();
        return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(e.port());
    }

    void start() {
        accept();
        // There is a single wait: the first SIGTERM or SIGINT starts the stop, and an aborted wait
        // does nothing.
        signals_.async_wait([this](error_code ec, int signal) {
            if (!ec) stop(signal);
        });
        schedule_housekeeping();
    }

private:
    void accept() {
        // Each accepted socket gets a fresh strand, so its handlers are serialized without holding
        // up other connections.
        acceptor_.async_accept(net::make_strand(io_),
                               [this](error_code ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
    }

    void on_accept(error_code ec, tcp::socket socket) {
        // stop() closes the acceptor, which aborts the pending accept; an accept that completes
        // after stopping_ is set also ends the loop.
        if (ec == net::error::operation_aborted || stopping_) return;
        if (!ec) {
            // A success after a backoff logs how many rounds were waited and resets the delay to
            // zero.
            if (backoff_delay_.count()) {
                log_event(Level::info, "accepting_again", {{"refused_while_waiting", backoff_rounds_}});
                backoff_delay_ = {};
                backoff_rounds_ = 0;
            }
            // The peer address is read before the socket is moved into the session.
            const std::string peer = peer_of(socket);
            const auto refused = http::serve_connection(std::move(socket), service_, sessions_, tls_);
            if (refused != http::Refusal::none)
                log_event(Level::warn, "connection_refused",
                          {{"client", client_tag(peer)}, {"reason", std::string(http::refusal_name(refused))}});
            // The next accept is queued only after this one is handed off, so at most one accept
            // is ever pending.
            return accept();
        }
        // ENFILE, the system-wide file table limit, is compared by its raw value alongside the
        // per-process descriptor error.
        if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
            ec.value() == ENFILE) {
            // Out of descriptors: accepting again at once would only fail again, at full speed.
            // Waits, longer each time, and leaves the waiting clients in the listen queue.
            if (!backoff_delay_.count()) {
                log_event(Level::error, "accept_paused",
                          {{"cause", ec.message()}, {"open_connections", sessions_->size()}});
                backoff_delay_ = kFirstBackoff;
            } else {
                backoff_delay_ = std::min(backoff_delay_ * 2, kLongestBackoff);
            }
            ++backoff_rounds_;
            backoff_.expires_after(backoff_delay_);
            backoff_.async_wait([this](error_code waited) {
                // stop() cancels this wait; when it is aborted or the server is stopping, no new
                // accept is queued.
                if (!waited && !stopping_) accept();
            });
            return;
        }
        // A connection that went away before it was accepted, or another passing error.
        accept();
    }

    static std::string peer_of(const tcp::socket& socket) {
        error_code ec;
        const auto remote = socket.remote_endpoint(ec);
        // Gives an empty peer when the socket has already lost its remote end.
        return ec ? std::string() : remote.address().to_string();
    }

    void schedule_housekeeping() {
        // The timer is re-armed only after each run finishes, so housekeeping runs never overlap
        // and each starts 30 s after the last one ended.
        housekeeping_.expires_after(kHousekeeping);
        housekeeping_.async_wait([this](error_code ec) {
            if (ec || stopping_) return;
            service_->housekeeping();
            schedule_housekeeping();
        });
    }

    // Stops taking connections, closes idle ones and lets requests in flight finish, within a grace.
    void stop(int signal) {
        // Set first, so handlers already queued on the strand see it and stop re-arming or
        // accepting.
        stopping_ = true;
        service_->stop();
        log_event(Level::info, "stopping",
                  {{"signal", signal == SIGTERM ? "SIGTERM" : "SIGINT"}, {"connections", sessions_->size()}});
        error_code ignored;
        // An error closing the acceptor is ignored, and the shutdown goes on.
        acceptor_.close(ignored);
        housekeeping_.cancel();
        backoff_.cancel();
        // Idle connections close now; busy ones run until they finish or the grace timer fires.
        sessions_->close_idle();
        // With no connection left there is nothing to wait for, so no grace timer is set.
        if (sessions_->size() == 0) return;
        grace_.expires_after(kShutdownGrace);
        grace_.async_wait([this](error_code ec) {
            // Only an expired grace forces io_.stop and abandons the connections still open; a
            // cancel from on_empty skips it.
            if (!ec) io_.stop();
        });
    }

    net::io_context& io_;
    net::strand<net::io_context::executor_type> strand_;
    const Settings& settings_;
    ssl::context* tls_;
    tcp::acceptor acceptor_;
    net::signal_set signals_;
    net::steady_timer housekeeping_;
    net::steady_timer grace_;
    net::steady_timer backoff_;
    std::shared_ptr<RelayService> service_;
    std::shared_ptr<http::SessionTable> sessions_;
    // Zero means the server is not backing off; any other value is the delay of the last wait.
    std::chrono::milliseconds backoff_delay_{0};
    std::size_t backoff_rounds_ = 0;
    bool stopping_ = false;
};

// The open-file limit must leave room for every connection the settings allow, or the accept
// loop runs out of descriptors before the connection cap ever applies.
Result<void> check_open_file_limit(const Settings& s) {
    rlimit limit{};
    // If the limit cannot be read, the check is skipped rather than failed.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return ok();
    // Only max_connections is compared: a soft limit of 1024 with max_connections at 4096 refuses
    // to start.
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= s.max_connections) return ok();
    return fail(FailureCode::invalid_input,
                "The open-file limit (" + std::to_string(limit.rlim_cur) + ") is below max_connections (" +
                    std::to_string(s.max_connections) +
                    "): raise it (LimitNOFILE= in the systemd unit, ulimit -n in a shell) or lower max_connections.");
}

Result<std::unique_ptr<ssl::context>> tls_context(const Settings& s) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    // Disables SSL 2, SSL 3, TLS 1.0 and TLS 1.1, which leaves TLS 1.2 and later.
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    error_code ec;
    ctx->use_certificate_chain_file(s.cert, ec);
    if (ec) return fail(FailureCode::invalid_input, "Cannot read the certificate " + s.cert + ".", ec.message());
    ctx->use_private_key_file(s.key, ssl::context::pem, ec);
    if (ec) return fail(FailureCode::invalid_input, "Cannot read the private key " + s.key + ".", ec.message());
    // The certificate and key load separately, so this catches a key from another pair before any
    // client connects.
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
        return fail(FailureCode::invalid_input, "The private key does not match the certificate.");
    return ctx;
}

}  // namespace

Result<void> serve(const Settings& settings) {
    // Settings and the file limit are checked before anything is opened or bound.
    KORVANE_TRY(check_settings(settings));
    KORVANE_TRY(check_open_file_limit(settings));
    std::unique_ptr<ssl::context> tls;
    if (!settings.listen_plain) {
        KORVANE_ASSIGN(tls, tls_context(settings));
    }
    KORVANE_ASSIGN(auto store, open_store(settings.db));
    std::unique_ptr<PushStore> push_store;
    std::optional<PushOptions> push;
    // Web Push is on only when a VAPID subject is set. Its store uses the same database setting as
    // the mail store, and its key is made or loaded here, before any request.
    if (!settings.vapid_subject.empty()) {
        KORVANE_ASSIGN(push_store, open_push_store(settings.db));
        KORVANE_ASSIGN(auto vapid, push_store->vapid_key(now_ms()));
        push = PushOptions{push_store.get(), std::move(vapid), settings.vapid_subject, settings.push_test_origin,
                           settings.push_test_ca};
        if (!settings.push_test_origin.empty())
            log_event(Level::warn, "push_test_origin", {{"origin", settings.push_test_origin}});
    }
    Notifier notifier(push);
    Relay relay(*store, settings, notifier);
    // The public key text given to phones comes from the same VAPID key that was passed to the
    // notifier above.
    if (push) relay.enable_push(*push_store, push->vapid.public_text(), settings.push_test_origin);
    // Runs once before listening, so envelopes that expired while the relay was down are purged at
    // start.
    relay.housekeeping();

    // The concurrency hint equals the number of threads that will call io.run.
    net::io_context io{static_cast<int>(settings.threads)};
    Server server(io, settings, relay, tls.get());
    // parse_endpoint cannot fail here, because check_settings already accepted settings.listen.
    KORVANE_TRY(server.listen(*parse_endpoint(settings.listen)));
    server.start();
    const std::string bound = server.bound();
    // Printed only after listen and start, so a process waiting for this line can connect at once;
    // the flush matters when stdout is a pipe.
    std::printf("listening on %s\n", bound.c_str());
    std::fflush(stdout);
    log_event(Level::info, "listening",
              {{"address", bound},
               {"tls", !settings.listen_plain},
               {"ttl_s", settings.ttl.count()},
               {"mailbox_cap", settings.mailbox_cap},
               {"rate_per_min", settings.rate},
               {"phone_dir", !settings.phone_dir.empty()},
               {"web_push", push.has_value()},
               {"threads", settings.threads}});
    std::vector<std::thread> workers;
    // threads - 1 workers plus the calling thread run the io_context, so threads run it in all.
    workers.reserve(settings.threads - 1);
    for (unsigned i = 1; i < settings.threads; ++i) workers.emplace_back([&io] { io.run(); });
    io.run();
    // io.run returns on each thread once no work is left or io_.stop is called; joining keeps the
    // store, relay and server alive until every worker is done.
    for (auto& worker : workers) worker.join();
    log_event(Level::info, "stopped");
    return ok();
}

}  // namespace korvane::relay
