// Web Push delivery benchmark helper: a loopback push service, the seeding of pairs with
// subscriptions, and the driver that times notify → push received.
//   push_delivery sink CERT KEY LOG        TLS push service answering 201; appends "N NS" per push
//   push_delivery seed DB PAIRS ORIGIN     PAIRS pairs, each subscribed at ORIGIN/push/N
//   push_delivery drive PORT CA LOG PAIRS ROUNDS
//                                           ROUNDS alerts one after another for pair 0, then one
//                                           alert for each of PAIRS pairs at once; prints figures
//   push_delivery flood PORT CA LOG PAIRS  one alert for each pair, without waiting for delivery
#include <curl/curl.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ids.hpp"
#include "push_store.hpp"
#include "store.hpp"

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace korvane;
using namespace korvane::relay;

namespace {

// Nanoseconds on the steady clock. The sink stamps each push it receives with this value and drive
// stamps each send with it, then subtracts one from the other, so both processes must run on the
// same host.
std::int64_t mono_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Depends only on the index, so seed and drive derive the same bearer credential for pair i
// without sharing state. Seed stores its SHA-256 and drive sends the text itself.
std::string desktop_credential(std::size_t i) {
    const auto d = sha256("push-bench-desktop-" + std::to_string(i));
    return base64url_encode(d.data(), d.size());
}

// Binds an ephemeral loopback port and prints it so the caller knows where pushes go. It never
// returns, and it serves each accepted connection on its own detached thread.
int sink(const std::string& cert, const std::string& key, const std::string& log) {
    ssl::context tls(ssl::context::tls_server);
    tls.use_certificate_chain_file(cert);
    tls.use_private_key_file(key, ssl::context::pem);
    net::io_context io;
    tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
    std::printf("listening on 127.0.0.1:%u\n", acceptor.local_endpoint().port());
    std::fflush(stdout);
    // Shared by every connection thread so that log lines from concurrent pushes never interleave.
    std::mutex mutex;
    std::ofstream out(log, std::ios::app);
    for (;;) {
        tcp::socket socket = acceptor.accept();
        // Only the socket is moved into the thread. tls, mutex and out are references to locals
        // that stay valid because the accept loop never exits.
        std::thread([&, socket = std::move(socket)]() mutable {
            try {
                beast::ssl_stream<tcp::socket> stream(std::move(socket), tls);
                stream.handshake(ssl::stream_base::server);
                beast::flat_buffer buffer;
                for (;;) {
                    http::request<http::string_body> req;
                    beast::error_code ec;
                    http::read(stream, buffer, req, ec);
                    // A read error, including the peer closing the connection, ends this
                    // connection's loop.
                    if (ec) break;
                    // Stamped as soon as the request is parsed, so the sink's own log write and
                    // answer are not part of the time.
                    const auto at = mono_ns();
                    const std::string target(req.target());
                    {
                        std::lock_guard lock(mutex);
                        // Logs only the final path segment, which is the index N from the
                        // ORIGIN/push/N endpoint given at seeding. Flushing each line lets drive
                        // read it while the sink runs.
                        out << target.substr(target.rfind('/') + 1) << ' ' << at << '\n' << std::flush;
                    }
                    // Answers 201 with an empty body and mirrors keep-alive so the sender can
                    // reuse the connection.
                    http::response<http::empty_body> res{http::status::created, req.version()};
                    res.keep_alive(req.keep_alive());
                    res.prepare_payload();
                    http::write(stream, res, ec);
                    if (ec || !req.keep_alive()) break;
                }
            } catch (const std::exception&) {
            }
        }).detach();
    }
}

int seed(const std::string& db, std::size_t pairs, const std::string& origin) {
    auto store = open_sqlite_store(db);
    if (!store) return std::fprintf(stderr, "%s\n", store.error().c_str()), 1;
    auto push = open_sqlite_push_store(db);
    if (!push) return std::fprintf(stderr, "%s\n", push.error().c_str()), 1;
    // One generated key's public point is reused for every subscription, alongside a fixed 16-byte
    // auth secret.
    const auto browser = VapidKey::generate();  // any P-256 point stands for the phone's key
    const std::string auth(16, 'a');
    for (std::size_t i = 0; i < pairs; ++i) {
        const std::string pair = *new_uuid();
        // The store receives the raw 32 digest bytes, not hex.
        const auto d = sha256(desktop_credential(i));
        const auto p = sha256("push-bench-phone-" + std::to_string(i));
        if (!(*store)->add_pair(NewPair{pair, std::string(d.begin(), d.end()), std::string(p.begin(), p.end()), {}, 1}))
            return 1;
        // Pair ids are random, so this endpoint's final segment i is the only link between a
        // logged push and its pair.
        if (!(*push)->put(pair, Subscription{origin + "/push/" + std::to_string(i), {browser->public_point(), auth}},
                          1))
            return 1;
    }
    return 0;
}

// The sink's log: pair index → its latest receive time; `lines` counts every push.
std::map<std::size_t, std::int64_t> received(const std::string& log, std::size_t& lines) {
    std::ifstream in(log);
    std::map<std::size_t, std::int64_t> out;
    std::size_t index = 0;
    std::int64_t at = 0;
    lines = 0;
    // Parsing stops at the first token that doesn't parse. A later line for an index overwrites
    // the earlier one, so pair 0 maps to its newest push.
    while (in >> index >> at) {
        out[index] = at;
        ++lines;
    }
    return out;
}

// Curl write callback that claims every byte, so the response body is dropped without curl
// treating a short count as an error.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

struct Figures {
    double median_ms = 0, p99_ms = 0;
};
// Percentiles by index into the sorted copy. With 10 values the median is ms[5] and p99 is
// ms[min(9, 9)] = ms[9]; with 200 values p99 is ms[198]. An empty list gives zeros.
Figures figures(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return {};
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

int drive(int port, const std::string& ca, const std::string& log, std::size_t pairs, std::size_t rounds,
          bool flood = false) {
    // A single handle serves every notify, so curl can reuse its connection to the relay.
    CURL* curl = curl_easy_init();
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/functions/v1/approval-push";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    auto notify = [&](std::size_t i) {
        // expiresAt is the current wall-clock time in milliseconds plus 120000 (two minutes), and
        // each request carries a fresh requestId.
        const auto body = R"({"expiresAt":)" +
                          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count() +
                                         120000) +
                          R"(,"operation":"notify","requestId":")" + *new_uuid() + "\"}";
        curl_slist* h = curl_slist_append(nullptr, ("Authorization: Bearer " + desktop_credential(i)).c_str());
        h = curl_slist_append(h, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, h);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        const auto rc = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(h);
        // A transport error or any status other than 200 throws, which main reports before exiting
        // with 1.
        if (rc != CURLE_OK || status != 200) throw std::runtime_error("notify answered " + std::to_string(status));
    };
    // Rereads the whole log until it holds `want` lines or ten minutes pass. Latency comes from
    // the sink's stamp, so the poll interval only affects how soon the next step starts.
    auto wait_lines = [&](std::size_t want) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        std::size_t lines = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            auto got = received(log, lines);
            if (lines >= want) return got;
            std::this_thread::sleep_for(std::chrono::milliseconds(want > 100 ? 50 : 1));
        }
        throw std::runtime_error("pushes missing");
    };

    if (flood) {
        // Alerts for every pair as fast as the relay takes them; what the pool cannot hold is dropped.
        for (std::size_t i = 0; i < pairs; ++i) notify(i);
        std::this_thread::sleep_for(std::chrono::seconds(5));
        std::size_t lines = 0;
        received(log, lines);
        std::printf("push flood: alerts=%zu delivered_within_5s=%zu\n", pairs, lines);
        curl_easy_cleanup(curl);
        return 0;
    }

    // One pair, one alert at a time.
    std::vector<double> one;
    // seen is the line count expected after each round, which assumes the log was empty when drive
    // began.
    std::size_t seen = 0;
    for (std::size_t r = 0; r < rounds; ++r) {
        const auto sent = mono_ns();
        notify(0);
        const auto got = wait_lines(++seen);
        // The sink's stamp for pair 0's newest line minus the send stamp, converted from
        // nanoseconds to milliseconds.
        one.push_back(static_cast<double>(got.at(0) - sent) / 1e6);
    }
    const auto a = figures(one);
    std::printf("push 1 pair: alerts=%zu median_ms=%.2f p99_ms=%.2f\n", rounds, a.median_ms, a.p99_ms);

    // Every pair at once.
    std::vector<std::int64_t> sent(pairs);
    for (std::size_t i = 0; i < pairs; ++i) {
        // Each send time is taken just before that pair's notify, so later pairs are not charged
        // for earlier requests.
        sent[i] = mono_ns();
        notify(i);
    }
    // Pair 0 appears again; its new line is the last one for index 0.
    const auto got = wait_lines(seen + pairs);
    std::vector<double> many;
    many.reserve(pairs);
    // at() throws if some index never reached the log.
    for (std::size_t i = 0; i < pairs; ++i) many.push_back(static_cast<double>(got.at(i) - sent[i]) / 1e6);
    const auto b = figures(many);
    std::printf("push %zu pairs: median_ms=%.2f p99_ms=%.2f\n", pairs, b.median_ms, b.p99_ms);
    curl_easy_cleanup(curl);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> a(argv + 1, argv + argc);
        curl_global_init(CURL_GLOBAL_DEFAULT);
        if (a.size() == 4 && a[0] == "sink") return sink(a[1], a[2], a[3]);
        // std::stoul and std::stoi throw on non-numeric text. Every exception lands in the catch
        // below and, like a usage error, exits with 1.
        if (a.size() == 4 && a[0] == "seed") return seed(a[1], std::stoul(a[2]), a[3]);
        if (a.size() == 6 && a[0] == "drive")
            return drive(std::stoi(a[1]), a[2], a[3], std::stoul(a[4]), std::stoul(a[5]));
        if (a.size() == 5 && a[0] == "flood") return drive(std::stoi(a[1]), a[2], a[3], std::stoul(a[4]), 0, true);
        std::fprintf(stderr, "usage: see the top of bench/push_delivery.cpp\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "push_delivery: %s\n", e.what());
    }
    return 1;
}
