// Latency of one permission over loopback (submit, poll, consume on a kept-alive connection)
// against a floor: a bare Beast server answering the same three exchanges with a fixed JSON body
// of the same size. Reports p50/p99 per round trip and the ratio of the two p50s; the store work
// alone (the same three operations without HTTP) shows where the difference goes.
// The broker's rate window (600 per minute) is respected by restarting the service, untimed,
// before the window would fill. The database lives under TMPDIR: a tmpfs there (TMPDIR=/dev/shm)
// leaves out the disk's fsync at each commit, a disk folder includes it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "broker/broker.hpp"
#include "broker/lifecycle.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"

using namespace korvane;
using namespace korvane::broker;
namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Each round trip sends three requests, so 190 round trips make 570 requests per broker start,
// under the 600-per-minute window; going past 200 would fill the window before the next restart.
constexpr int kRoundTripsPerWindow = 190;  // 3 requests each: 570 < 600

struct Percentiles {
    double p50 = 0, p99 = 0;
};
// main reads both after every benchmark has run; they stay zero when a benchmark is skipped or not
// selected, and then no ratio is printed.
Percentiles broker_figures, floor_figures;

// Sorts the samples and takes index q times n, clamped to n minus 1: with 1000 samples p50 is
// element 500 and p99 is element 990. At least one sample is needed.
Percentiles percentiles(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
    return {at(0.50), at(0.99)};
}

// The shared runtime: an io_context run by two threads, as in the application (BENCH_THREADS
// overrides the count to show what moving between threads costs).
struct Runtime {
    net::io_context io;
    // The guard keeps io.run() from returning while no work is queued, so the threads wait for the
    // broker's and the floor's handlers.
    net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(io);
    std::vector<std::thread> threads;
    Runtime() {
        const int n =
            std::getenv("BENCH_THREADS") ? static_cast<int>(std::strtol(std::getenv("BENCH_THREADS"), nullptr, 10)) : 2;
        for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~Runtime() { shutdown(); }
    // Releases the guard, stops the context and joins; the joinable check makes the destructor's
    // second call harmless after an explicit shutdown.
    void shutdown() {
        work.reset();
        io.stop();
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }
};

// A blocking client on its own io_context, off the runtime's threads, holding one kept-alive
// connection and doing a synchronous write and then a read for each call.
class Client {
public:
    explicit Client(std::uint16_t port) : socket_(io_), port_(port) {
        socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    }
    std::string call(bhttp::verb verb, const std::string& target, const std::string& token,
                     const std::string& body = "") {
        // 11 means HTTP/1.1, whose default is keep-alive, so every call reuses the same
        // connection.
        bhttp::request<bhttp::string_body> req{verb, target, 11};
        req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
        req.set(bhttp::field::authorization, "Bearer " + token);
        if (verb == bhttp::verb::post) req.set(bhttp::field::content_type, "application/json");
        req.body() = body;
        req.prepare_payload();
        bhttp::write(socket_, req);
        bhttp::response<bhttp::string_body> res;
        // buffer_ persists across calls because a read can leave bytes beyond the current response
        // in it.
        bhttp::read(socket_, buffer_, res);
        return std::move(res.body());
    }

private:
    net::io_context io_;
    tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
    std::uint16_t port_;
};

std::uint16_t port_of(const std::string& url) {
    return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// Each call makes a fresh request_id, so every submit is a new request and never a repeat.
std::string submission() {
    PermissionInput in;
    in.request_id = *new_uuid();
    in.kind = ActionKind::ReadFile;
    in.resource = "/Users/demo/project/readme.md";
    in.file_count = 1;
    return dump(in.to_json());
}

void BM_BrokerRoundTrip(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / ("korvane-bench-" + *new_uuid());
    std::filesystem::create_directories(dir);
    {
        auto opened = Store::open(dir / "protection.db");
        if (!opened) return state.SkipWithError(opened.error().c_str());
        auto shared = std::make_shared<Guarded<Store>>(std::move(*opened));
        auto enrollment = enroll(**shared->lock(), "Bench");
        Runtime runtime;
        Broker broker(runtime.io);
        std::vector<double> samples;
        std::optional<Client> client;
        // Starting at the limit makes the first iteration start the broker.
        int in_window = kRoundTripsPerWindow;
        for (auto _ : state) {
            // Once every 190 round trips the broker is restarted with timing paused, so the rate
            // window never fills; the stop's result is discarded, including on the first pass,
            // before anything has been started.
            if (in_window == kRoundTripsPerWindow) {
                state.PauseTiming();
                (void)broker.stop(shared);
                auto started = broker.start(shared);
                // Replacing the client closes the old connection and opens a new one to the port
                // of the newly started service.
                client.emplace(port_of(*started->address));
                in_window = 0;
                state.ResumeTiming();
            }
            ++in_window;
            // The timed span covers the three calls and the parsing of the id from the submit
            // answer.
            const auto start = Clock::now();
            const std::string submitted =
                client->call(bhttp::verb::post, "/v1/requests", enrollment->token, submission());
            const std::string id = Json::parse(submitted).at("id").get<std::string>();
            client->call(bhttp::verb::get, "/v1/requests/" + id, enrollment->token);
            const std::string consumed =
                client->call(bhttp::verb::post, "/v1/requests/" + id + "/consume", enrollment->token);
            const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            // A consume answer that does not begin with {"permitted":true ends the benchmark with
            // that body as the error.
            if (consumed.rfind(R"({"permitted":true)", 0) != 0) return state.SkipWithError(consumed.c_str());
            samples.push_back(elapsed * 1e6);
            // With UseManualTime only this span counts, so restarts and client set-up stay out of
            // the figures.
            state.SetIterationTime(elapsed);
        }
        broker_figures = percentiles(samples);
        state.counters["p50_us"] = broker_figures.p50;
        state.counters["p99_us"] = broker_figures.p99;
        (void)broker.stop(shared);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// The store work of the same round trip without HTTP: submit, poll and consume under the lock.
void BM_StoreRoundTrip(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / ("korvane-bench-" + *new_uuid());
    std::filesystem::create_directories(dir);
    {
        auto opened = Store::open(dir / "protection.db");
        if (!opened) return state.SkipWithError(opened.error().c_str());
        auto shared = std::make_shared<Guarded<Store>>(std::move(*opened));
        auto enrollment = enroll(**shared->lock(), "Bench");
        std::vector<double> samples;
        for (auto _ : state) {
            const auto start = Clock::now();
            auto in = from_json_text<PermissionInput>(submission());
            std::string id;
            {
                auto guard = shared->lock();
                (void)authenticate(**guard, enrollment->token);
                auto r = submit_permission(**guard, enrollment->client, *in, now_ms());
                id = r->id;
            }
            {
                auto guard = shared->lock();
                (void)authenticate(**guard, enrollment->token);
                (void)permission_for(**guard, id, enrollment->client.id, now_ms());
            }
            {
                auto guard = shared->lock();
                (void)authenticate(**guard, enrollment->token);
                auto used = consume_permission(**guard, id, enrollment->client.id, now_ms());
                if (!used) return state.SkipWithError(used.error().c_str());
            }
            const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            samples.push_back(elapsed * 1e6);
            state.SetIterationTime(elapsed);
        }
        const auto figures = percentiles(samples);
        state.counters["p50_us"] = figures.p50;
        state.counters["p99_us"] = figures.p99;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// The floor: Beast reading and answering requests with nothing behind them.
class FloorSession : public std::enable_shared_from_this<FloorSession> {
public:
    // body_ is a reference: in BM_BareBeastFloor the body is declared before the runtime, so it
    // outlives the threads that run the sessions.
    FloorSession(tcp::socket socket, const std::string& body) : socket_(std::move(socket)), body_(body) {}
    // Each pass clears the previous request, reads the next one and answers it with the fixed
    // body; a successful write starts the next read. The captured shared pointer keeps the session
    // alive, and any error ends the chain and frees it.
    void read() {
        req_ = {};
        bhttp::async_read(
            socket_, buffer_, req_, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                if (ec) return;
                auto res =
                    std::make_shared<bhttp::response<bhttp::string_body>>(bhttp::status::ok, self->req_.version());
                res->set(bhttp::field::content_type, "application/json");
                res->body() = self->body_;
                res->keep_alive(self->req_.keep_alive());
                res->prepare_payload();
                bhttp::async_write(self->socket_, *res, [self, res](boost::system::error_code written, std::size_t) {
                    if (!written) self->read();
                });
            });
    }

private:
    tcp::socket socket_;
    const std::string& body_;
    boost::beast::flat_buffer buffer_;
    bhttp::request<bhttp::string_body> req_;
};

void floor_accept(tcp::acceptor& acceptor, net::io_context& io, const std::string& body) {
    // Each accepted connection gets a fresh strand, and the accept is re-armed after every
    // connection; an error, such as a stopped context, ends the loop. The acceptor, context and
    // body are captured by reference and must outlive it.
    acceptor.async_accept(net::make_strand(io), [&acceptor, &io, &body](boost::system::error_code ec, tcp::socket s) {
        if (ec) return;
        std::make_shared<FloorSession>(std::move(s), body)->read();
        floor_accept(acceptor, io, body);
    });
}

void BM_BareBeastFloor(benchmark::State& state) {
    // A consumed request's JSON is the largest of the three answers; every answer has that size.
    const std::string body = std::string(R"({"permitted":true,"request":)") + std::string(560, ' ') + "}";
    Runtime runtime;
    // Port 0 lets the system choose a free port, which the client reads back from
    // local_endpoint().
    tcp::acceptor acceptor(net::make_strand(runtime.io), tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    floor_accept(acceptor, runtime.io, body);
    Client client(acceptor.local_endpoint().port());
    // The floor never reads the token; it only gives each request an Authorization header, as the
    // broker's calls carry.
    const std::string token(64, 'a');
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        client.call(bhttp::verb::post, "/v1/requests", token, submission());
        client.call(bhttp::verb::get, "/v1/requests/x", token);
        client.call(bhttp::verb::post, "/v1/requests/x/consume", token);
        const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        samples.push_back(elapsed * 1e6);
        state.SetIterationTime(elapsed);
    }
    floor_figures = percentiles(samples);
    state.counters["p50_us"] = floor_figures.p50;
    state.counters["p99_us"] = floor_figures.p99;
    // The threads are stopped first, so no handler is still running when the client and acceptor
    // are destroyed.
    runtime.shutdown();
}

// With 1000 fixed iterations the broker is started six times, at iterations 0, 190, 380, 570, 760
// and 950.
BENCHMARK(BM_BrokerRoundTrip)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreRoundTrip)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareBeastFloor)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The ratio needs both benchmarks to have run in this process with at least one sample each.
    if (broker_figures.p50 > 0 && floor_figures.p50 > 0)
        std::cout << "broker/floor: p50 " << broker_figures.p50 / floor_figures.p50 << "x, p99 "
                  << broker_figures.p99 / floor_figures.p99 << "x\n";
    return 0;
}
