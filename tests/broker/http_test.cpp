// The loopback service over real sockets on 127.0.0.1: start and stop, every status of the
// guard and the routes as a client sees them, the two headers, header-first reading, the
// 5-second budget, concurrency and rate limits, and the end of grants when the service stops.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "broker/broker.hpp"
#include "broker/fixture.hpp"
#include "broker/listener.hpp"
#include "http/framing_table.hpp"
#include "result_check.hpp"
#include "store/fixture.hpp"

using namespace korvane;
using namespace korvane::broker;
using korvane::broker::testing::input;
namespace net = boost::asio;
namespace beast_http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// NOLINTNEXTLINE(bugprone-exception-escape): beast's response moves without throwing under std::allocator
struct Reply {
    // status is -1 when reading the response failed, and body then holds the error message.
    int status = 0;
    std::string body;
    beast_http::response<beast_http::string_body> raw;
    // Requires one exact value for the header. An absent header counts as false.
    bool has(beast_http::field f, std::string_view value) const {
        auto it = raw.find(f);
        return it != raw.end() && std::string(it->value()) == value;
    }
    bool safe_headers() const {
        // Indexing raw yields an empty value for a missing header, so both headers must be present
        // with exactly these values.
        return has(beast_http::field::cache_control, "no-store") && raw["X-Content-Type-Options"] == "nosniff";
    }
};

// A blocking client connection on its own io_context.
class Connection {
public:
    // Only blocking calls are made on io_, so it never needs to run.
    explicit Connection(std::uint16_t port) : socket_(io_) {
        socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    }
    void send(std::string_view bytes) { net::write(socket_, net::buffer(bytes.data(), bytes.size())); }
    // buffer_ lives across calls, so bytes read past one answer on a kept-alive connection are
    // kept for the next one.
    Reply receive() {
        Reply r;
        boost::system::error_code ec;
        beast_http::read(socket_, buffer_, r.raw, ec);
        if (ec) {
            r.status = -1;
            r.body = ec.message();
            return r;
        }
        r.status = static_cast<int>(r.raw.result_int());
        r.body = r.raw.body();
        return r;
    }
    Reply exchange(std::string_view bytes) {
        send(bytes);
        return receive();
    }
    // True when the server closed the connection (a read sees end of stream or a reset).
    bool closed() {
        // Blocks until one byte arrives or the read fails. End of stream and a reset both count as
        // closed, while a received byte counts as open.
        char c;
        boost::system::error_code ec;
        socket_.read_some(net::buffer(&c, 1), ec);
        return bool(ec);
    }
    tcp::socket& socket() { return socket_; }

private:
    net::io_context io_;
    tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

// Runs a Broker on its own io_context with two threads, against the base fixture's shared store.
// It enrols two clients, and agent_'s token is the default for request().
class Service : public korvane::broker::testing::BrokerStoreTest {
protected:
    void SetUp() override {
        BrokerStoreTest::SetUp();
        // The work guard keeps both run() calls from returning while no work is queued yet.
        work_.emplace(net::make_work_guard(io_));
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
        broker_.emplace(io_);
        auto started = broker_->start(shared_);
        ASSERT_TRUE(started) << started.error();
        url_ = *started->address;
        port_ = port_of(url_);
        agent_ = enrolled("Agent");
        other_ = enrolled("Other");
    }
    void TearDown() override {
        // The broker goes first, then the io threads. The store and its folder are removed only
        // after nothing can use them.
        broker_.reset();
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
        BrokerStoreTest::TearDown();
    }
    static std::uint16_t port_of(const std::string& url) {
        return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    // One request as raw text; `extra` holds further header lines, each ending in CRLF.
    std::string request(const std::string& method, const std::string& target, const std::string& body = "",
                        const std::string& extra = "", const std::string* token = nullptr, bool json = true) const {
        std::string r = method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n";
        r += "Authorization: Bearer " + (token ? *token : agent_.token) + "\r\n";
        if (json) r += "Content-Type: application/json\r\n";
        // A bodyless POST still carries "Content-Length: 0". Several tests find that exact text to
        // replace or remove it.
        if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return r + extra + "\r\n" + body;
    }
    // Each call uses a fresh connection, closed when the temporary Connection goes away.
    Reply call(const std::string& raw) { return Connection(port_).exchange(raw); }
    std::string submit_body(std::uint32_t files = 1, const std::string& resource = "/Users/demo/readme.md") {
        // input() draws a new request id on every call, so each body is a separate submission.
        return dump(input(ActionKind::ReadFile, resource, files).to_json());
    }

    net::io_context io_;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::optional<Broker> broker_;
    std::string url_;
    std::uint16_t port_ = 0;
    Enrollment agent_, other_;
};

TEST_F(Service, StartStatusStopAndRestart) {
    EXPECT_EQ(url_.rfind("http://127.0.0.1:", 0), 0u);
    EXPECT_EQ(broker_->status(), (BrokerStatus{true, url_}));
    EXPECT_EQ(dump(broker_->status().to_json()), R"({"running":true,"address":")" + url_ + "\"}");
    EXPECT_EQ(error_of(broker_->start(shared_)), "Integration service is already running.");
    EXPECT_EQ(broker_->status(), (BrokerStatus{true, url_}));

    // A readme.md read is granted at once as ready, while a .env read waits as pending.
    auto ready = call(request("POST", "/v1/requests", submit_body()));
    ASSERT_EQ(ready.status, 200) << ready.body;
    auto pending = call(request("POST", "/v1/requests", submit_body(1, "/Users/demo/.env")));
    ASSERT_EQ(Json::parse(pending.body).at("state"), "pending");
    const std::string ready_id = Json::parse(ready.body).at("id");

    ASSERT_TRUE(broker_->stop(shared_));
    EXPECT_EQ(broker_->status(), (BrokerStatus{false, std::nullopt}));
    EXPECT_EQ(dump(broker_->status().to_json()), R"({"running":false,"address":null})");
    // Stopping expires both the ready and the pending request.
    EXPECT_EQ(scalar("SELECT count(*) FROM permission_requests WHERE state IN ('pending','ready')"), 0);
    EXPECT_TRUE(broker_->stop(shared_)) << "stopping a stopped service succeeds";

    auto again = broker_->start(shared_);
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(*again->address, url_);
    // The new port must replace port_, because request() puts it in the Host header.
    port_ = port_of(*again->address);
    EXPECT_EQ(broker_->status(), (BrokerStatus{true, again->address}));
    auto polled = call(request("GET", "/v1/requests/" + ready_id));
    ASSERT_EQ(polled.status, 200);
    // Polling still works after the restart and shows the earlier grant as expired, so consuming
    // it is refused with 409.
    EXPECT_EQ(Json::parse(polled.body).at("state"), "expired");
    EXPECT_EQ(call(request("POST", "/v1/requests/" + ready_id + "/consume")).status, 409);

    // Once the store lock is poisoned, both start and stop report the storage sentence.
    shared_->poison();
    EXPECT_EQ(error_of(broker_->stop(shared_)), "Storage unavailable.");
    EXPECT_EQ(error_of(broker_->start(shared_)), "Storage unavailable.");
}

TEST_F(Service, StatusTableOverTheWire) {
    // The token has the right length but belongs to no enrolled client.
    const std::string bad_token = std::string(64, 'a');
    struct Row {
        std::string name;
        std::string raw;
        int status;
        std::string body;
    };
    const std::string foreign = R"({"error":"Browser origins and nonlocal authorities are not accepted."})";
    std::string wrong_host = request("GET", "/v1/requests/x");
    // The same port under the name localhost is still a foreign authority.
    wrong_host.replace(wrong_host.find(host()), host().size(), "localhost:" + std::to_string(port_));
    std::string no_host = request("GET", "/v1/requests/x");
    no_host.erase(no_host.find("Host: "), ("Host: " + host() + "\r\n").size());
    // The bad-token row shows the token is checked before routing: an unknown path answers 401,
    // not 404. The 413 row sends 8193 bytes, one more than the limit.
    const std::vector<Row> rows{
        {"origin", request("POST", "/v1/requests", submit_body(), "Origin: http://" + host() + "\r\n"), 403, foreign},
        {"empty origin", request("GET", "/v1/requests/x", "", "Origin: \r\n"), 403, foreign},
        {"localhost", wrong_host, 403, foreign},
        {"no host", no_host, 403, foreign},
        {"bad token on unknown path", request("GET", "/nowhere", "", "", &bad_token), 401,
         R"({"error":"Invalid or revoked integration token."})"},
        {"unknown path", request("GET", "/nowhere"), 404, R"({"error":"Unknown endpoint."})"},
        {"wrong method", request("GET", "/v1/requests"), 405, ""},
        {"no content type", request("POST", "/v1/requests", submit_body(), "", nullptr, false), 415,
         "Expected request with `Content-Type: application/json`"},
        {"refused submission", request("POST", "/v1/requests", dump(input(ActionKind::ReadFile, "/a", 0).to_json())),
         400, R"({"error":"File actions must declare at least one file."})"},
        {"missing request", request("GET", "/v1/requests/" + *new_uuid()), 404, R"({"error":"Request not found."})"},
        {"consume missing", request("POST", "/v1/requests/" + *new_uuid() + "/consume"), 409,
         R"({"error":"Request not found."})"},
        {"too large", request("POST", "/v1/requests", std::string(8193, ' ')), 413,
         R"({"error":"Request exceeds 8 KiB."})"},
    };
    for (const auto& row : rows) {
        auto r = call(row.raw);
        // Every status, refusals included, must carry the two headers.
        EXPECT_EQ(r.status, row.status) << row.name << ": " << r.body;
        EXPECT_EQ(r.body, row.body) << row.name;
        EXPECT_TRUE(r.safe_headers()) << row.name;
    }
    // Broken syntax answers 400, while well-formed JSON that does not fit the request type answers
    // 422. Neither stores a row.
    auto syntax = call(request("POST", "/v1/requests", "{"));
    EXPECT_EQ(syntax.status, 400);
    EXPECT_EQ(syntax.body.rfind("Failed to parse the request body as JSON", 0), 0u);
    auto data = call(request("POST", "/v1/requests", R"({"requestId":"x"})"));
    EXPECT_EQ(data.status, 422);
    EXPECT_EQ(data.body.rfind("Failed to deserialize the JSON body into the target type", 0), 0u);
    EXPECT_EQ(scalar("SELECT count(*) FROM permission_requests"), 0);
}

// A database that cannot take a write reaches the agent as 503 with the storage sentence, never as
// a refused submission or an unconsumable grant; nothing is granted or consumed meanwhile.
TEST_F(Service, StorageFailuresReachTheAgentAs503) {
    auto ready = call(request("POST", "/v1/requests", submit_body()));
    ASSERT_EQ(ready.status, 200) << ready.body;
    const std::string id = Json::parse(ready.body).at("id");
    const std::string consume = request("POST", "/v1/requests/" + id + "/consume");
    const std::string failed = R"({"error":"Local storage operation failed."})";

    // Read-only: reads still answer, every write fails.
    sql("PRAGMA query_only=1");
    // With the connection read-only, a new submission and a consume both fail. Neither answer
    // carries Retry-After, unlike the busy case below.
    for (const auto& raw : {request("POST", "/v1/requests", submit_body(2)), consume}) {
        auto r = call(raw);
        EXPECT_EQ(r.status, 503) << r.body;
        EXPECT_EQ(r.body, failed);
        EXPECT_TRUE(r.safe_headers());
        EXPECT_EQ(r.raw.count("Retry-After"), 0u);
    }
    EXPECT_EQ(call(request("GET", "/v1/requests/" + id)).status, 200);
    sql("PRAGMA query_only=0");

    // Busy: another connection holds the write lock; this one is told to try again shortly.
    sql("PRAGMA busy_timeout=0");
    {
        // The store's five-second busy timeout was set to zero just before. The consume therefore
        // fails at once while this other connection holds the write lock.
        korvane::testing::RawDb other(dir_ / "protection.db");
        other.must("BEGIN IMMEDIATE");
        auto r = call(consume);
        EXPECT_EQ(r.status, 503) << r.body;
        EXPECT_EQ(r.body, failed);
        // Only lock contention adds Retry-After: 1.
        EXPECT_TRUE(r.has(beast_http::field::retry_after, "1"));
        other.must("ROLLBACK");
    }
    // The refused submissions left no row, and the failed consumes did not use up the grant, so
    // consuming now succeeds.
    EXPECT_EQ(scalar("SELECT count(*) FROM permission_requests"), 1);
    auto granted = call(consume);
    EXPECT_EQ(granted.status, 200) << granted.body;
}

TEST_F(Service, SubmitPollConsumeOnOneKeptAliveConnection) {
    Connection c(port_);
    auto submitted = c.exchange(request("POST", "/v1/requests", submit_body()));
    ASSERT_EQ(submitted.status, 200) << submitted.body;
    EXPECT_EQ(submitted.raw[beast_http::field::content_type], "application/json");
    EXPECT_TRUE(submitted.safe_headers());
    const std::string id = Json::parse(submitted.body).at("id");
    // Resubmitting with the same requestId returns exactly the first answer.
    auto retry = c.exchange(request("POST", "/v1/requests", [&] {
        Json j = Json::parse(submitted.body);
        return dump(input(ActionKind::ReadFile, "/Users/demo/readme.md", 1, j.at("requestId")).to_json());
    }()));
    EXPECT_EQ(retry.body, submitted.body);
    EXPECT_EQ(c.exchange(request("GET", "/v1/requests/" + id)).body, submitted.body);
    // Another client's token cannot see the request and gets 404.
    EXPECT_EQ(c.exchange(request("GET", "/v1/requests/" + id, "", "", &other_.token)).status, 404);
    auto consumed = c.exchange(request("POST", "/v1/requests/" + id + "/consume"));
    ASSERT_EQ(consumed.status, 200) << consumed.body;
    EXPECT_EQ(Json::parse(consumed.body).at("permitted"), true);
    auto twice = c.exchange(request("POST", "/v1/requests/" + id + "/consume"));
    EXPECT_EQ(twice.status, 409);
    EXPECT_EQ(twice.body, R"({"error":"Permission is not ready, has expired, or has already been consumed."})");
}

TEST_F(Service, BodyLimitIsExactAndRefusalsDoNotWaitForTheBody) {
    std::string body = submit_body();
    // Padding with spaces keeps the JSON valid and brings the body to exactly 8192 bytes, which is
    // accepted.
    body.append(8192 - body.size(), ' ');
    auto at_limit = call(request("POST", "/v1/requests", body));
    EXPECT_EQ(at_limit.status, 200) << at_limit.body;

    std::string chunked = request("POST", "/v1/requests", "", "Transfer-Encoding: chunked\r\n");
    chunked.erase(chunked.find("Content-Length: 0\r\n"), std::string("Content-Length: 0\r\n").size());
    // The chunks 0x1000 and 0x1001 decode to 4096 + 4097 = 8193 bytes. This is refused even though
    // each chunk alone is under the limit.
    chunked += "1000\r\n" + std::string(4096, ' ') + "\r\n1001\r\n" + std::string(4097, ' ') + "\r\n0\r\n\r\n";
    EXPECT_EQ(call(chunked).status, 413);

    // A refusal is answered from the header alone: the announced body is never sent.
    Connection c(port_);
    std::string foreign = request("POST", "/v1/requests", "", "Origin: null\r\n");
    // 17 is the length of "Content-Length: 0". The 5000 announced bytes are never sent, so the 403
    // must come from the header alone, or exchange would block.
    foreign.replace(foreign.find("Content-Length: 0"), 17, "Content-Length: 5000");
    EXPECT_EQ(c.exchange(foreign).status, 403);
    Connection big(port_);
    std::string head = request("POST", "/v1/requests");
    head.replace(head.find("Content-Length: 0"), 17, "Content-Length: 100000");
    EXPECT_EQ(big.exchange(head).status, 413);

    // Expect: 100-continue is honoured after the guard admitted the header.
    Connection expect(port_);
    std::string with_expect = request("POST", "/v1/requests", "", "Expect: 100-continue\r\n");
    const std::string payload = submit_body();
    // The interim 100 is read first, and then the body is sent. The shared buffer keeps any bytes
    // read past the interim response for the final one.
    with_expect.replace(with_expect.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(payload.size()));
    expect.send(with_expect);
    beast_http::response<beast_http::empty_body> interim;
    boost::beast::flat_buffer buffer;
    beast_http::read(expect.socket(), buffer, interim);
    EXPECT_EQ(interim.result(), beast_http::status::continue_);
    expect.send(payload);
    beast_http::response<beast_http::string_body> final_answer;
    beast_http::read(expect.socket(), buffer, final_answer);
    EXPECT_EQ(final_answer.result_int(), 200u) << final_answer.body();
}

TEST_F(Service, SlowBodyIsCutAfterFiveSecondsWithoutGrant) {
    Connection c(port_);
    std::string head = request("POST", "/v1/requests");
    head.replace(head.find("Content-Length: 0"), 17, "Content-Length: 200");
    // 200 bytes are announced, but only the first 14 are sent.
    c.send(head + "{\"requestId\":");
    const auto start = std::chrono::steady_clock::now();
    auto r = c.receive();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 408);
    EXPECT_EQ(r.body, R"({"error":"Request timed out; no permission granted."})");
    EXPECT_FALSE(r.safe_headers()) << "the timeout answer carries only the error";
    // The window around five seconds leaves slack for scheduling. The 408 answer has neither
    // header, and no request is stored.
    EXPECT_GE(waited, std::chrono::milliseconds(4500));
    EXPECT_LT(waited, std::chrono::seconds(8));
    EXPECT_TRUE(c.closed());
    EXPECT_EQ(scalar("SELECT count(*) FROM permission_requests"), 0);
}

TEST_F(Service, ThirtyThirdConcurrentRequestIsBusy) {
    // Thirty-two admitted requests whose bodies have not arrived hold every permit.
    std::vector<std::unique_ptr<Connection>> held;
    const std::string payload = submit_body();
    std::string head = request("POST", "/v1/requests");
    // Each held connection announces the payload length but withholds the body, so its permit
    // stays taken.
    head.replace(head.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(payload.size()));
    for (int i = 0; i < 32; ++i) {
        held.push_back(std::make_unique<Connection>(port_));
        held.back()->send(head);
    }
    // Wait until the guard has admitted all of them (each was recorded in the window).
    auto busy = call(request("GET", "/v1/requests/x"));
    // Admission happens asynchronously. The loop polls for up to 300 times 10 ms until the
    // thirty-third request is turned away.
    for (int tries = 0; busy.status != 429 && tries < 300; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        busy = call(request("GET", "/v1/requests/x"));
    }
    EXPECT_EQ(busy.status, 429);
    EXPECT_EQ(busy.body, R"({"error":"Local service is busy."})");
    EXPECT_TRUE(busy.safe_headers());

    for (auto& c : held) c->send(payload);
    // Once each body arrives its request is answered. The permits then return, and the next
    // request reaches routing.
    for (auto& c : held) EXPECT_EQ(c->receive().status, 200);
    EXPECT_EQ(call(request("GET", "/v1/requests/x")).status, 404) << "permits return after each answer";
}

TEST_F(Service, SixHundredFirstRequestInAMinuteIsLimited) {
    Connection c(port_);
    const std::string bad_token(64, 'b');
    for (int i = 0; i < 600; ++i) {
        // Every third request, 200 of the 600, carries a bad token and gets 401. These still count
        // toward the limit, so the 601st request is refused with 429.
        auto r = c.exchange(request("GET", "/v1/requests/x", "", "", i % 3 ? nullptr : &bad_token));
        ASSERT_EQ(r.status, i % 3 ? 404 : 401) << i;
    }
    auto limited = c.exchange(request("GET", "/v1/requests/x"));
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.body, R"({"error":"Local request rate limit reached."})");
    EXPECT_TRUE(limited.safe_headers());
    // Refused authorities never count, so they are still answered 403, not 429.
    EXPECT_EQ(c.exchange(request("GET", "/v1/requests/x", "", "Origin: x\r\n")).status, 403);
}

TEST_F(Service, OpenConnectionAfterStopIsAnsweredStopped) {
    Connection c(port_);
    // This connection is kept alive across the stop.
    ASSERT_EQ(c.exchange(request("GET", "/v1/requests/x")).status, 404);
    ASSERT_TRUE(broker_->stop(shared_));
    auto r = c.exchange(request("POST", "/v1/requests", submit_body()));
    // A request on a connection opened before the stop gets the stopped sentence and stores
    // nothing.
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"error":"Integration service is stopped."})");
    EXPECT_EQ(scalar("SELECT count(*) FROM permission_requests"), 0);
    // The listener closes right after stop returns; then no connection is accepted.
    net::io_context io;
    boost::system::error_code ec;
    // The listener may close slightly after stop returns. New connects are retried for up to 100
    // times 20 ms until one is refused.
    for (int tries = 0; tries < 100 && !ec; ++tries) {
        tcp::socket s(io);
        s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), ec);
        if (!ec) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(ec, net::error::connection_refused);
}

// The listening socket of this process bound to `port`, found through /proc/self/fd.
int listening_fd(std::uint16_t port) {
    // Descriptors that are not sockets fail getsockname and are skipped. Only an IPv4 socket bound
    // to the port with SO_ACCEPTCONN set matches, and -1 means no match.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in address{};
        socklen_t length = sizeof address;
        int listening = 0;
        socklen_t flag_length = sizeof listening;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
            ntohs(address.sin_port) == port &&
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_length) == 0 && listening)
            return fd;
    }
    return -1;
}

TEST_F(Service, ListenerFailureEndsTheServiceAndItsGrants) {
    auto ready = call(request("POST", "/v1/requests", submit_body()));
    ASSERT_EQ(Json::parse(ready.body).at("state"), "ready");
    const int fd = listening_fd(port_);
    ASSERT_GE(fd, 0);
    // After shutdown the next accept fails for good. The broker must notice this by itself, so the
    // loop polls status for up to 200 times 10 ms.
    ASSERT_EQ(shutdown(fd, SHUT_RDWR), 0);  // the next accept fails for good
    for (int tries = 0; broker_->status().running && tries < 200; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(broker_->status(), (BrokerStatus{false, std::nullopt}));
    // Losing the listener expires the open grants, just as stop does, and a fresh start still
    // succeeds.
    EXPECT_EQ(scalar("SELECT count(*) FROM permission_requests WHERE state IN ('pending','ready')"), 0);

    auto again = broker_->start(shared_);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(broker_->status().running);
}

TEST_F(Service, MalformedRequestsAreRefusedAndTheServiceGoesOn) {
    // A request line that is not HTTP, a header without a colon, and a 20000-byte header line.
    for (const std::string& junk :
         {std::string("GARBAGE\r\n\r\n"), "GET / HTTP/1.1\r\nHost " + host() + "\r\n\r\n",
          "GET / HTTP/1.1\r\nHost: " + host() + "\r\nX: " + std::string(20000, 'a') + "\r\n\r\n"}) {
        auto r = call(junk);
        // -1 means the service closed the connection without an answer.
        EXPECT_TRUE(r.status == 400 || r.status == -1) << r.status;
    }
    EXPECT_EQ(call(request("GET", "/v1/requests/x")).status, 404);
}

// Peak resident memory of this process (the service runs in it), in KiB.
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // VmHWM is the peak resident size in kB. It only rises, so a difference measures the growth
    // during the test.
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST_F(Service, ChunkFramingCannotMakeTheServiceHoldMegabytes) {
    std::string head = request("POST", "/v1/requests", "", "Transfer-Encoding: chunked\r\n");
    head.erase(head.find("Content-Length: 0\r\n"), std::string("Content-Length: 0\r\n").size());
    struct Row {
        std::string name, prefix;
        char fill;
    };
    // The first row starts a chunk extension, the second finishes the chunks and starts a trailer,
    // and the third writes a chunk-size line made only of zeros.
    const std::vector<Row> rows{
        {"10 MB chunk extension", "1;ext=", 'a'},
        {"10 MB trailer", "0\r\nX-Trailer: ", 'a'},
        {"millions of leading zeros in a chunk size", "", '0'},
    };
    const long before = peak_rss_kib();
    for (const auto& row : rows) {
        Connection c(port_);
        c.send(head + row.prefix);
        const std::string piece(std::size_t{64} * 1024, row.fill);
        boost::system::error_code ec;
        // Streams up to 10 MB, stopping once the answer has arrived.
        for (int sent = 0; sent < 160 && !ec && c.socket().available(ec) == 0; ++sent) {
            net::write(c.socket(), net::buffer(piece), ec);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        auto r = c.receive();
        EXPECT_EQ(r.status, 413) << row.name << ": " << r.body;
        EXPECT_EQ(r.body, R"({"error":"Request exceeds 8 KiB."})") << row.name;
        EXPECT_TRUE(c.closed()) << row.name;
    }
    // The peak may grow by less than 32 MiB (32 × 1024 KiB) across all three rows.
    EXPECT_LT(peak_rss_kib() - before, 32 * 1024) << "the service held what the client streamed";
    EXPECT_EQ(call(request("GET", "/v1/requests/x")).status, 404);
}

TEST_F(Service, IdleConnectionsCannotCrowdOutARequest) {
    // A silent connection is closed soon after it opened.
    Connection silent(port_);
    EXPECT_TRUE(silent.closed());

    std::vector<int> idle;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The 1500 connections are never used. connect succeeds even while the service has not
    // accepted them, and the request after them must still be answered.
    for (int i = 0; i < 1500; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << i;
        idle.push_back(fd);
    }
    auto answered = call(request("POST", "/v1/requests", submit_body()));
    EXPECT_EQ(answered.status, 200) << answered.body;
    EXPECT_LE(broker_->open_connections(), kMaxConnections);
    for (int fd : idle) ::close(fd);
}

TEST_F(Service, LooseFramingIsRefusedAndClosed) {
    auto with_coding = [&](const std::string& extra) {
        std::string r = request("POST", "/v1/requests", "", extra);
        r.erase(r.find("Content-Length: 0\r\n"), std::string("Content-Length: 0\r\n").size());
        return r;
    };
    const std::string body = submit_body();
    std::string head = with_coding("");
    // Dropping the final CRLF lets the table append its own header lines and body.
    head.resize(head.size() - 2);  // the blank line that ends the header
    const auto rows = korvane::http::testing::loose_framing(head, body);
    for (const auto& row : rows) {
        Connection c(port_);
        auto r = c.exchange(row.raw);
        EXPECT_EQ(r.status, 400) << row.name << ": " << r.body;
        EXPECT_TRUE(c.closed()) << row.name;
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM permission_requests"), 0);
    std::string chunked = with_coding("Transfer-Encoding: chunked\r\n");
    char size[16];
    // %zx writes the body length in hex, the form a chunk-size line needs.
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    EXPECT_EQ(call(chunked + size + body + "\r\n0\r\n\r\n").status, 200) << "plain chunked still works";
}

// A clock the tests move and can make fail.
std::atomic<std::int64_t> test_now{0};
// Both values are atomics because the io threads read them while the test thread writes them.
std::atomic<bool> clock_throws{false};
std::int64_t test_clock() {
    if (clock_throws.load()) throw std::runtime_error("clock failed");
    // A nonzero test_now pins the clock, and zero falls back to real time.
    return test_now.load() != 0 ? test_now.load() : now_ms();
}

class ClockedService : public Service {
protected:
    void SetUp() override {
        Service::SetUp();
        // The default broker is stopped and replaced with one built on test_clock. The new start
        // gets a new port, which must go into port_.
        ASSERT_TRUE(broker_->stop(shared_));
        broker_.reset();
        broker_.emplace(io_, &test_clock);
        auto started = broker_->start(shared_);
        ASSERT_TRUE(started) << started.error();
        port_ = port_of(*started->address);
    }
    void TearDown() override {
        // Both values are reset so the next test starts with a working real clock.
        test_now = 0;
        clock_throws = false;
        Service::TearDown();
    }
};

TEST_F(ClockedService, ConsumeWaitingForTheStoreLockSeesTheTimeAfterIt) {
    test_now = now_ms();
    auto ready = call(request("POST", "/v1/requests", submit_body()));
    ASSERT_EQ(Json::parse(ready.body).at("state"), "ready");
    const std::string id = Json::parse(ready.body).at("id");
    const std::int64_t expires = Json::parse(ready.body).at("expiresAt");
    // The header passes the guard first (100 Continue); the body then reaches a handler that
    // has to wait for the store lock while the request's time runs out.
    Connection c(port_);
    const std::string body = "{}";
    std::string head = request("POST", "/v1/requests/" + id + "/consume", "", "Expect: 100-continue\r\n");
    head.replace(head.find("Content-Length: 0"), 17, "Content-Length: 2");
    c.send(head);
    beast_http::response<beast_http::empty_body> interim;
    boost::beast::flat_buffer buffer;
    beast_http::read(c.socket(), buffer, interim);
    ASSERT_EQ(interim.result(), beast_http::status::continue_);
    {
        // While the test holds the store lock, the consume handler has the body but waits for the
        // lock. The 200 ms sleep lets it get there before the clock reaches the grant's expiry.
        auto held = guard();
        c.send(body);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        test_now = expires;
    }
    beast_http::response<beast_http::string_body> answer;
    beast_http::read(c.socket(), buffer, answer);
    Reply r{static_cast<int>(answer.result_int()), answer.body(), answer};
    // The clock is read after the lock is taken. At exactly expiresAt the grant counts as expired,
    // so the consume is refused and the row becomes expired.
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(text("SELECT state FROM permission_requests WHERE id='" + id + "'"), "expired");
}

TEST_F(ClockedService, AnExceptionInAHandlerIsAnsweredAndTheServiceGoesOn) {
    clock_throws = true;
    Connection c(port_);
    // The throwing clock makes the handler fail. The answer is 500 with both headers, and the
    // connection closes.
    auto failed = c.exchange(request("POST", "/v1/requests", submit_body()));
    EXPECT_EQ(failed.status, 500);
    EXPECT_TRUE(failed.safe_headers());
    EXPECT_TRUE(c.closed());
    EXPECT_EQ(broker_->status().running, true);
    clock_throws = false;
    // It failed under the store lock, which stays poisoned: the service keeps answering, and
    // refuses store work rather than trusting what the failed handler left behind.
    auto after = call(request("POST", "/v1/requests", submit_body()));
    EXPECT_EQ(after.status, 503);
    EXPECT_EQ(after.body, R"({"error":"Local storage unavailable."})");
    // A foreign origin is refused before any store work, so it still gets 403 with the lock
    // poisoned.
    EXPECT_EQ(call(request("GET", "/nowhere", "", "Origin: x\r\n")).status, 403);
}

}  // namespace
