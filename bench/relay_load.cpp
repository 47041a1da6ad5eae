// Load generator for korvane-relay, and the floor it is compared with.
//   relay_load seed  DB PAIRS FILL SIZE      pairs with known credentials; FILL envelopes of SIZE
//                                            bytes waiting for each phone (DB: a SQLite file or a
//                                            postgresql:// URL)
//   relay_load bare  CERT KEY                a bare Beast TLS handler answering the relay's sizes
//   relay_load drive PORTS CA PAIRS CLIENTS ROUNDS SIZE
//                                            POST (desktop) then GET (phone) per pair and round, on
//                                            CLIENTS keep-alive TLS connections spread over
//                                            PORTS (one, or several joined by ","); prints figures
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ids.hpp"
#include "credentials.hpp"
#include "store.hpp"

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace korvane;
using namespace korvane::relay;

namespace {

// Depends only on the index, so seed and drive agree on pair i's desktop credential. Seed stores
// credential_hash of it and drive sends it as the bearer token.
std::string desktop_credential(std::size_t i) {
    const auto d = sha256("bench-desktop-" + std::to_string(i));
    return base64url_encode(d.data(), d.size());
}
// Pair i's code is the first 32 hex characters of a SHA-256 digest, and both commands turn it into
// the phone credential through phone_credential.
std::string code_of(std::size_t i) { return sha256_hex("bench-code-" + std::to_string(i)).substr(0, 32); }
// Fixed pair id ending in i as twelve zero-padded hex digits. For example, i = 26 gives
// 00000000-0000-4000-8000-00000000001a, 36 characters that fit the 40-byte buffer.
std::string pair_of(std::size_t i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012zx", i);
    return buf;
}
// Pads the 27-byte template with 'x' at offset 24 until it reaches `size`. Size 100 inserts 73
// bytes, and any size of 27 or less leaves the template as is.
std::string envelope_of(std::size_t size) {
    std::string e = "eyJhbGciOiJFQ0RILUVTIn0....";
    e.insert(e.begin() + 24, size > e.size() ? size - e.size() : 0, 'x');
    return e;
}

int seed(const char* db_path, std::size_t pairs, std::size_t fill, std::size_t size) {
    {
        auto store = open_store(db_path);
        if (!store) return std::fprintf(stderr, "%s\n", store.error().c_str()), 1;
        for (std::size_t i = 0; i < pairs; ++i) {
            NewPair p{pair_of(i),
                      credential_hash(desktop_credential(i)),
                      credential_hash(phone_credential(code_of(i))),
                      {},
                      0};
            if (auto r = (*store)->add_pair(p); !r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
        }
    }
    if (fill == 0) return 0;
    // For Postgres, envelopes go through the store's post as the desktop side, each expiring 24
    // hours from now.
    if (is_postgres_url(db_path)) {
        auto store = open_store(db_path);
        if (!store) return std::fprintf(stderr, "%s\n", store.error().c_str()), 1;
        const auto far = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(24))
                             .count();
        for (std::size_t i = 0; i < pairs; ++i)
            for (std::size_t k = 0; k < fill; ++k)
                if (auto r = (*store)->post(Caller{pair_of(i), Side::desktop, {}}, envelope_of(size), 0, far, fill + 1);
                    !r)
                    return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
        return 0;
    }
    // For SQLite, rows are inserted directly inside one transaction. SQLITE_STATIC holds because
    // pair and body outlive each step.
    sqlite3* db = nullptr;
    sqlite3_open(db_path, &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO envelopes(pair_id, side, expires_ms, body) VALUES(?1, 1, ?2, ?3)", -1, &insert,
                       nullptr);
    const std::string body = envelope_of(size);
    const auto far = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(24))
                         .count();
    for (std::size_t i = 0; i < pairs; ++i) {
        const std::string pair = pair_of(i);
        for (std::size_t k = 0; k < fill; ++k) {
            sqlite3_bind_text(insert, 1, pair.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int64(insert, 2, far);
            sqlite3_bind_text(insert, 3, body.c_str(), static_cast<int>(body.size()), SQLITE_STATIC);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return 0;
}

// The floor: TLS, HTTP parsing and answers of the relay's sizes, with no storage or checks.
class BareSession : public std::enable_shared_from_this<BareSession> {
public:
    BareSession(tcp::socket s, ssl::context& ctx) : stream_(std::move(s), ctx) {}
    // Each pending handler captures a shared_ptr to the session. The session therefore lives while
    // a handshake, read or write is outstanding and is destroyed once one fails, for example when
    // the client closes.
    void run() {
        stream_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->read();
        });
    }

private:
    void read() {
        // Cleared before every read so no header or body from the previous request carries into
        // the next.
        req_ = {};
        http::async_read(stream_, buffer_, req_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            self->answer();
        });
    }
    // A POST gets 202 with a fixed body. Any other method gets 200 with the last POSTed body
    // wrapped as an envelope, so a GET before any POST returns an empty envelope.
    void answer() {
        auto res = std::make_shared<http::response<http::string_body>>();
        res->version(11);
        res->set(http::field::content_type, "application/json");
        res->set(http::field::cache_control, "no-store");
        if (req_.method() == http::verb::post) {
            res->result(http::status::accepted);
            res->body() = R"({"queued":true})";
        } else {
            res->result(http::status::ok);
            res->body() = R"({"messages":[{"envelope":")" + last_ + R"("}]})";
        }
        // Stored after the reply is built, so the next GET on this connection echoes this POST,
        // matching the driver's POST-then-GET order.
        if (req_.method() == http::verb::post) last_ = req_.body();
        res->keep_alive(req_.keep_alive());
        res->prepare_payload();
        // Capturing res keeps the response alive until the write completes. After a successful
        // write the session waits for the next request on the same connection.
        http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
            if (!ec) self->read();
        });
    }
    beast::ssl_stream<beast::tcp_stream> stream_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> req_;
    std::string last_;
};

int bare(const char* cert, const char* key) {
    // Concurrency hint 1: every session runs on the one thread that calls io.run.
    net::io_context io{1};
    ssl::context ctx(ssl::context::tls_server);
    ctx.use_certificate_chain_file(cert);
    ctx.use_private_key_file(key, ssl::context::pem);
    tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
    std::printf("listening on 127.0.0.1:%u\n", acceptor.local_endpoint().port());
    std::fflush(stdout);
    // Re-arms after each accept, failed or not, so accepting never stops and io.run never returns.
    std::function<void()> accept = [&] {
        acceptor.async_accept([&](beast::error_code ec, tcp::socket s) {
            if (!ec) std::make_shared<BareSession>(std::move(s), ctx)->run();
            accept();
        });
    };
    accept();
    io.run();
    return 0;
}

int drive(const std::vector<unsigned short>& ports, const char* ca, std::size_t pairs, std::size_t clients,
          std::size_t rounds, std::size_t size) {
    const std::string body = envelope_of(size);
    // One vector per client thread, written only by that thread, so recording needs no lock; the
    // vectors are merged after join.
    std::vector<std::vector<double>> latencies(clients);
    std::atomic<std::size_t> failures{0};
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    threads.reserve(clients);
    for (std::size_t t = 0; t < clients; ++t) {
        // Clients spread over the ports round robin. With ports a, b, c and five clients, clients
        // 0 and 3 use a, 1 and 4 use b, and 2 uses c.
        threads.emplace_back([&, t] {
            net::io_context io;
            ssl::context ctx(ssl::context::tls_client);
            ctx.load_verify_file(ca);
            ctx.set_verify_mode(ssl::verify_peer);
            beast::ssl_stream<beast::tcp_stream> stream(io, ctx);
            beast::get_lowest_layer(stream).connect(
                tcp::endpoint{net::ip::make_address("127.0.0.1"), ports[t % ports.size()]});
            stream.handshake(ssl::stream_base::client);
            beast::flat_buffer buffer;
            // One request and response on this thread's keep-alive connection. A status other than
            // `expect` counts as a failure, while a transport error throws.
            auto exchange = [&](http::verb verb, const std::string& credential, unsigned expect) {
                http::request<http::string_body> req{verb, "/functions/v1/approval-relay", 11};
                req.set(http::field::host, "127.0.0.1");
                req.set(http::field::authorization, "Bearer " + credential);
                if (verb == http::verb::post) {
                    req.set(http::field::content_type, "application/jose");
                    req.body() = body;
                }
                req.prepare_payload();
                http::write(stream, req);
                http::response<http::string_body> res;
                http::read(stream, buffer, res);
                if (res.result_int() != expect) ++failures;
            };
            for (std::size_t r = 0; r < rounds; ++r) {
                // Pairs are split by stride, so no two clients touch the same pair. With 10 pairs
                // and 4 clients, client 1 handles pairs 1, 5 and 9 in every round.
                for (std::size_t i = t; i < pairs; i += clients) {
                    // Each sample spans the desktop POST and the phone GET for one pair, in
                    // microseconds.
                    const auto start = std::chrono::steady_clock::now();
                    exchange(http::verb::post, desktop_credential(i), 202);
                    exchange(http::verb::get, phone_credential(code_of(i)), 200);
                    latencies[t].push_back(
                        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // Measured from before any thread started, so connect and handshake time lower
    // exchanges_per_s.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    // Floor-index rank: with 1000 samples p50 is all[500] and p99 is all[990]. The clamp keeps p =
    // 1 in range, and an empty list yields 0.
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, std::size_t(p * all.size()))]; };
    std::printf("exchanges=%zu seconds=%.2f exchanges_per_s=%.0f p50_us=%.0f p99_us=%.0f failures=%zu\n", all.size(),
                seconds, all.size() / seconds, pct(0.50), pct(0.99), failures.load());
    // Exit 1 when any exchange got an unexpected status.
    return failures.load() ? 1 : 0;
}

int run(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "seed" && argc == 6)
        return seed(argv[2], std::stoul(argv[3]), std::stoul(argv[4]), std::stoul(argv[5]));
    if (mode == "bare" && argc == 4) return bare(argv[2], argv[3]);
    if (mode == "drive" && argc == 8) {
        std::vector<unsigned short> ports;
        // Splits PORTS on commas, so "8443,8444" gives 8443 then 8444. An empty segment such as a
        // leading comma makes std::stoul throw, which main reports.
        for (std::string list = argv[2]; !list.empty();) {
            const auto comma = list.find(',');
            ports.push_back(static_cast<unsigned short>(std::stoul(list.substr(0, comma))));
            list = comma == std::string::npos ? "" : list.substr(comma + 1);
        }
        return drive(ports, argv[3], std::stoul(argv[4]), std::stoul(argv[5]), std::stoul(argv[6]),
                     std::stoul(argv[7]));
    }
    std::fprintf(stderr, "usage: see the comment at the top of bench/relay_load.cpp\n");
    // A wrong mode or argument count exits with 2, distinct from the 1 main returns on an
    // exception.
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "relay_load: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "relay_load: stopped by an unknown exception\n");
    }
    return 1;
}
