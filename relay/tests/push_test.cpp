// Web Push from the real relay process to a real push service on loopback over TLS: a node
// program that decrypts every message with an independent aes128gcm implementation (http_ece)
// and checks the VAPID token with jose. Subscriptions, refusals, retries, removal, expiry,
// fairness between pairs and stopping.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "support.hpp"

namespace korvane::relay::test {
namespace {

// The directory that holds the node push service, whose node_modules must be installed before
// these tests run.
const fs::path kService = fs::path(KORVANE_SOURCE_DIR) / "relay" / "tests" / "push_service";

// The push service as a child process; its standard output is read line by line.
class PushService {
public:
    // Forks the node service with the CA certificate, the CA key and the number of subscriptions
    // to create, and its stdout becomes a pipe. The constructor waits up to 20 s for the first
    // line, which carries the port and the subscription keys.
    PushService(const ThrowawayCa& ca, int subscriptions) {
        if (!fs::exists(kService / "node_modules" / "http_ece"))
            throw std::runtime_error("run scripts/setup: " + kService.string() + " has no node_modules");
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        // In the child, stdout is moved onto the pipe, and a failed execlp exits with 127 instead
        // of going on as a copy of the test process.
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            const std::string script = (kService / "server.mjs").string(), n = std::to_string(subscriptions);
            ::execlp("node", "node", script.c_str(), ca.cert.c_str(), ca.key.c_str(), n.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent keeps only the read end, so a read returns 0 once the child has exited.
        out_ = out[0];
        const auto first = next(std::chrono::seconds(20));
        if (!first) throw std::runtime_error("the push service did not start");
        port_ = first->at("port").get<int>();
        // keys_[i] is subscription i's keys object, used unchanged in the subscription JSON and
        // searched for in the log at teardown.
        for (const auto& s : first->at("subscriptions")) keys_.push_back(s);
        // Kept for the TLS control calls that script sends straight to the service.
        ca_ = ca.ca;
    }
    // SIGTERM then waitpid, so the child is reaped before its pipe is closed.
    ~PushService() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        ::close(out_);
    }

    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // Subscription i's endpoint on the service, with a path of /push/i.
    std::string endpoint(int i) const { return origin() + "/push/" + std::to_string(i); }
    // The subscription as a browser's PushSubscription.toJSON() gives it.
    std::string subscription(int i) const {
        // expirationTime is null, in the same shape a browser hands to the relay.
        Json j = {{"endpoint", endpoint(i)}, {"expirationTime", nullptr}, {"keys", keys_.at(i)}};
        return j.dump();
    }
    const Json& keys(int i) const { return keys_.at(i); }

    // Scripts the next answers of subscription i's endpoint.
    void script(int i, const std::vector<int>& answers, int delay_ms = 0) const {
        // Control calls go straight to the service over TLS with the throwaway CA, not through the
        // relay, and any status other than 204 throws.
        const Client c{origin(), ca_, {}};
        // answers lists, in order, the statuses the endpoint gives its next pushes, and delayMs
        // makes it hold those answers back.
        const Json body = {{"answers", answers}, {"delayMs", delay_ms}};
        if (c.call("POST", "/control/" + std::to_string(i), std::nullopt, body.dump(), "application/json").status !=
            204)
            throw std::runtime_error("control failed");
    }

    // The next push received, or nullopt after `limit`.
    std::optional<Json> next(std::chrono::milliseconds limit) {
        // Lines are buffered across calls: one read may bring several lines or part of one, and
        // anything left over stays in buffer_ for the next call.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // A complete buffered line is returned at once, even if the deadline has passed.
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                const auto line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return Json::parse(line);
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The time left is recomputed on each pass, so a run of partial reads still ends at
            // the deadline.
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            // A timeout and a poll error both count as no push.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            const auto n = ::read(out_, chunk, sizeof chunk);
            // End of file, when the service has exited, or a read error also gives nullopt.
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
    std::string buffer_;
    std::vector<Json> keys_;
    fs::path ca_;
};

constexpr auto kWait = std::chrono::seconds(20);  // generous: the machine may be busy
// The relay is started with this VAPID subject, and the service reports it back as the JWT's sub
// claim.
const std::string kSubject = "mailto:ops@relay.example.org";

class PushTest : public RelayFixture {
protected:
    void SetUp() override {
        RelayFixture::SetUp();
        // Four subscriptions exist for every test, but the relay starts only when a test calls
        // start.
        service_ = std::make_unique<PushService>(*ca_, 4);
    }
    void TearDown() override {
        if (!service_) return;  // skipped before anything started
        // The relay is stopped first so its log is complete before it is searched.
        relay_.reset();
        const std::string log = read_file(log_);
        // No key, secret or endpoint path of a subscription, and not the VAPID private key.
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(log.find(service_->keys(i).at("auth").get<std::string>()), std::string::npos);
            EXPECT_EQ(log.find(service_->keys(i).at("p256dh").get<std::string>()), std::string::npos);
            EXPECT_EQ(log.find("/push/" + std::to_string(i)), std::string::npos);
        }
        // Only checked when a key was stored, and the scalar is searched for both as base64url and
        // as lowercase hex.
        if (const auto key = vapid_private(); !key.empty()) {
            EXPECT_EQ(log.find(base64url_encode(key)), std::string::npos);
            EXPECT_EQ(log.find(hex_lower(reinterpret_cast<const std::uint8_t*>(key.data()), key.size())),
                      std::string::npos);
        }
        RelayFixture::TearDown();
        // The service outlives the base teardown and is destroyed last.
        service_.reset();
    }

    // The raw private_key column as the relay stored it in vapid_key.
    std::string vapid_private() const { return stored_bytes(db_.string(), "SELECT private_key FROM vapid_key"); }

    // NOLINTNEXTLINE(bugprone-derived-method-shadowing-base-method): the fixture's start, with push on
    void start(const std::vector<std::string>& extra = {}) {
        // The test origin and CA arguments let the relay reach the loopback service over TLS, and
        // a test's extra arguments go after these.
        std::vector<std::string> args = {
            "--rate",           "100000",         "--vapid-subject", kSubject, "--push-test-origin",
            service_->origin(), "--push-test-ca", ca_->ca.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        RelayFixture::start(args);
    }

    Reply subscribe(const std::string& credential, const std::string& body) const {
        // A PUT of a PushSubscription JSON body, sent with the given credential.
        return client_.call("PUT", "/functions/v1/approval-push-subscription", credential, body, "application/json");
    }
    Reply notify(const std::string& credential, std::int64_t expires_ms) const {
        // expiresAt is in milliseconds since the epoch, and a fresh requestId makes each call a
        // new request.
        const auto body = R"({"expiresAt":)" + std::to_string(expires_ms) + R"(,"operation":"notify","requestId":")" +
                          *new_uuid() + "\"}";
        return client_.call("POST", "/functions/v1/approval-push", credential, body, "application/json");
    }

    std::unique_ptr<PushService> service_;
};

TEST_F(PushTest, APushIsEncryptedForThePhoneSignedByTheRelayAndSaysNothingOfTheRequest) {
    const Grant a = provision();
    start();
    const std::string path = "/functions/v1/approval-push-subscription";
    const auto state = client_.call("GET", path, a.phone);
    ASSERT_EQ(state.status, 200) << state.body;
    const auto published = Json::parse(state.body);
    EXPECT_EQ(published.at("enabled"), true);
    EXPECT_EQ(published.at("subscribed"), false);
    const std::string key = published.at("publicKey");
    // 87 base64url characters with no padding hold 65 bytes, the uncompressed public point.
    EXPECT_TRUE(std::regex_match(key, std::regex("[A-Za-z0-9_-]{87}")));

    // The desktop's credential is refused with 403, and only the phone's succeeds.
    EXPECT_EQ(subscribe(a.credential, service_->subscription(0)).status, 403) << "the computer cannot subscribe";
    ASSERT_EQ(subscribe(a.phone, service_->subscription(0)).status, 200);
    EXPECT_EQ(Json::parse(client_.call("GET", path, a.phone).body).at("subscribed"), true);
    EXPECT_EQ(notify(a.phone, now_ms() + 60000).status, 403) << "the phone cannot make itself buzz";
    // 1.5 s without a push is taken as nothing sent.
    EXPECT_FALSE(service_->next(std::chrono::milliseconds(1500))) << "nothing was sent for the phone's call";

    const std::int64_t sent = now_ms();
    ASSERT_EQ(notify(a.credential, sent + 60000).status, 200);
    // The desktop's notify is the one that makes the relay push to the phone's subscription.
    const auto push = service_->next(kWait);
    ASSERT_TRUE(push);
    EXPECT_EQ(push->at("sub"), 0);
    // An empty or missing decryptError means the service's own aes128gcm decoder read the body.
    EXPECT_EQ(push->value("decryptError", ""), "");
    EXPECT_EQ(push->at("plaintext"), R"({"type":"request"})");
    EXPECT_EQ(push->at("encoding"), "aes128gcm");
    EXPECT_EQ(push->at("urgency"), "high");
    EXPECT_EQ(push->at("topic"), "korvane-request");
    // With 60 s left on the request, a TTL from 50 to 60 s is accepted.
    const int ttl = std::stoi(push->at("ttl").get<std::string>());
    EXPECT_GE(ttl, 50);
    EXPECT_LE(ttl, 60);
    const auto& jwt = push->at("jwt");
    ASSERT_EQ(jwt.at("ok"), true) << jwt.dump();
    // The service checked the token with the key in its k field, and that key must equal the one
    // the relay publishes.
    EXPECT_EQ(jwt.at("k"), key) << "signed with the key the relay publishes";
    EXPECT_EQ(jwt.at("header").at("alg"), "ES256");
    EXPECT_EQ(jwt.at("claims").at("aud"), service_->origin());
    EXPECT_EQ(jwt.at("claims").at("sub"), kSubject);
    const auto exp = jwt.at("claims").at("exp").get<std::int64_t>();
    // exp is in seconds: it must come after the send time and be no more than 12 hours from now.
    EXPECT_GT(exp * 1000, sent);
    EXPECT_LE(exp * 1000, now_ms() + std::int64_t{12} * 3600 * 1000);

    // The key pair is made once and kept: a restarted relay publishes the same key.
    ASSERT_EQ(relay_->stop(), 0);
    start();
    EXPECT_EQ(Json::parse(client_.call("GET", path, a.phone).body).at("publicKey"), key);
    // Turning alerts off on the phone stops them.
    EXPECT_EQ(client_.call("DELETE", path, a.phone).status, 200);
    // The notify itself still answers 200 even though no subscription is left to push to.
    ASSERT_EQ(notify(a.credential, now_ms() + 60000).status, 200);
    EXPECT_FALSE(service_->next(std::chrono::milliseconds(1500)));
}

TEST_F(PushTest, GoneSubscriptionsAreRemovedAndBusyServicesRetriedWhileTheRequestLives) {
    const Grant a = provision(), b = provision(), c = provision();
    start();
    const std::string path = "/functions/v1/approval-push-subscription";
    ASSERT_EQ(subscribe(a.phone, service_->subscription(0)).status, 200);
    ASSERT_EQ(subscribe(b.phone, service_->subscription(1)).status, 200);
    ASSERT_EQ(subscribe(c.phone, service_->subscription(2)).status, 200);
    // Subscription 0 answers 429 then 503 and then the default 201, subscription 1 answers 410 and
    // subscription 2 answers 404.
    service_->script(0, {429, 503});
    service_->script(1, {410});
    service_->script(2, {404});
    for (const auto* g : {&a, &b, &c}) ASSERT_EQ(notify(g->credential, now_ms() + 60000).status, 200);
    std::map<int, std::vector<int>> answered;
    // Five pushes in all: three to subscription 0 and one each to 1 and 2, grouped by subscription
    // so their interleaving does not matter.
    for (int i = 0; i < 5; ++i) {
        const auto push = service_->next(kWait);
        ASSERT_TRUE(push) << "after " << i << " pushes";
        answered[push->at("sub").get<int>()].push_back(push->at("status").get<int>());
        EXPECT_EQ(push->at("plaintext"), R"({"type":"request"})");
    }
    EXPECT_EQ(answered[0], (std::vector<int>{429, 503, 201})) << "retried until the service took it";
    EXPECT_EQ(answered[1], std::vector<int>{410});
    EXPECT_EQ(answered[2], std::vector<int>{404});
    // b is polled until it shows as unsubscribed, and c is then read once.
    EXPECT_TRUE(
        eventually([&] { return Json::parse(client_.call("GET", path, b.phone).body).at("subscribed") == false; }));
    EXPECT_EQ(Json::parse(client_.call("GET", path, c.phone).body).at("subscribed"), false);
    EXPECT_EQ(Json::parse(client_.call("GET", path, a.phone).body).at("subscribed"), true);
    // The removed ones get nothing more.
    for (const auto* g : {&b, &c}) ASSERT_EQ(notify(g->credential, now_ms() + 60000).status, 200);
    // No push reaches b or c after their removal.
    EXPECT_FALSE(service_->next(std::chrono::milliseconds(1500)));
}

TEST_F(PushTest, AlertsForExpiredRequestsAreDroppedAndRetriesEndWithTheRequest) {
    const Grant a = provision();
    start();
    ASSERT_EQ(subscribe(a.phone, service_->subscription(0)).status, 200);
    // An expiry one millisecond in the past is accepted with 200, logged as alert_expired, and
    // never pushed.
    ASSERT_EQ(notify(a.credential, now_ms() - 1).status, 200);
    EXPECT_FALSE(service_->next(std::chrono::milliseconds(1500))) << "an expired request is not announced";
    EXPECT_TRUE(logged("\"event\":\"alert_expired\""));

    // Fifty 503 answers, so every attempt within the 3 s lifetime fails and retries go on until
    // the request expires.
    service_->script(0, std::vector<int>(50, 503));
    const std::int64_t expires = now_ms() + 3000;
    ASSERT_EQ(notify(a.credential, expires).status, 200);
    int tries = 0;
    // Pushes are read until 6 s pass with none, and each reported attempt time must fall before
    // the expiry.
    while (auto push = service_->next(std::chrono::seconds(6))) {
        ++tries;
        EXPECT_LT(push->at("at").get<std::int64_t>(), expires) << "no attempt after the request expired";
    }
    EXPECT_GE(tries, 2) << "a 503 is retried";
}

TEST_F(PushTest, OnePairsSlowServiceNeverDelaysAnotherAndSigtermEndsInTime) {
    const Grant slow = provision(), quick = provision();
    start();
    ASSERT_EQ(subscribe(slow.phone, service_->subscription(0)).status, 200);
    ASSERT_EQ(subscribe(quick.phone, service_->subscription(1)).status, 200);
    // Subscription 0 holds each of its next three answers for 30 s.
    service_->script(0, {201, 201, 201}, 30000);  // answers after 30 s
    // 26 alerts wait behind the slow pair's hanging first delivery.
    for (int i = 0; i < 26; ++i) ASSERT_EQ(notify(slow.credential, now_ms() + 120000).status, 200);
    const auto first = service_->next(kWait);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->at("sub"), 0);
    ASSERT_EQ(notify(quick.credential, now_ms() + 120000).status, 200);
    // The other pair's alert arrives while the slow service still holds the first one.
    const auto other = service_->next(kWait);
    ASSERT_TRUE(other);
    // The quick pair's push arrives while the slow delivery is still held.
    EXPECT_EQ(other->at("sub"), 1);
    EXPECT_EQ(other->at("plaintext"), R"({"type":"request"})");

    // SIGTERM with a delivery hanging and alerts waiting: the relay ends within its grace.
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(relay_->stop(), 0) << "ended by itself, not killed";
    // Shutdown must take under 10 s even with a 30 s delivery hanging.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    EXPECT_TRUE(logged("\"event\":\"alerts_dropped\"")) << "what was dropped is logged";
}

TEST_F(PushTest, RefusesSubscriptionsThatWouldReachAnInternalAddress) {
    const Grant a = provision();
    start();
    const auto keys = service_->keys(0);
    auto with_endpoint = [&](const std::string& endpoint) {
        return Json{{"endpoint", endpoint}, {"keys", keys}}.dump();
    };
    // The same loopback host as the service but on the relay's own port.
    const std::string other_port = "https://127.0.0.1:" + std::to_string(relay_->port()) + "/push/0";
    // Each endpoint here must be refused with 400: loopback, private, link-local, shared,
    // unique-local and unspecified addresses; schemes other than https; local names; an explicit
    // port; user info; and a very long path.
    const std::vector<std::string> refused = {
        "https://127.0.0.1/push",
        "https://[::1]/push",
        "https://[::ffff:127.0.0.1]/push",
        "https://10.1.2.3/push",
        "https://192.168.1.20/push",
        "https://172.16.0.1/push",
        "https://169.254.169.254/latest/meta-data",
        "https://100.64.0.1/push",
        "https://[fe80::1]/push",
        "https://[fd00::1]/push",
        "https://0.0.0.0/push",
        "http://push.example.org/push",
        "ftp://push.example.org/push",
        "https://localhost/push",
        "https://LOCALHOST./push",
        "https://printer.local/push",
        "https://127.1/push",  // a name the resolver turns into a loopback address
        "https://push.example.org:8443/push",
        "https://user@push.example.org/push",
        other_port,  // the test origin is one origin: not any loopback port
        "https://push.example.org/" + std::string(1100, 'a'),
    };
    for (const auto& endpoint : refused) {
        const auto r = subscribe(a.phone, with_endpoint(endpoint));
        EXPECT_EQ(r.status, 400) << endpoint << ": " << r.body;
    }
    Json bad_point = keys;
    // A 65-byte value with the 0x04 prefix that the test expects to be refused as not on P-256,
    // and beside it an auth secret one byte short of 16.
    bad_point["p256dh"] = base64url_encode(std::string(1, '\x04') + std::string(64, '\x01'));
    Json short_auth = keys;
    short_auth["auth"] = base64url_encode(std::string(15, 'a'));
    const std::vector<std::string> malformed = {
        Json{{"endpoint", service_->endpoint(0)}, {"keys", bad_point}}.dump(),
        Json{{"endpoint", service_->endpoint(0)}, {"keys", short_auth}}.dump(),
        Json{{"endpoint", service_->endpoint(0)}, {"keys", keys}, {"extra", 1}}.dump(),
        Json{{"endpoint", 7}, {"keys", keys}}.dump(),
        "[]",
        "not json",
    };
    // A bad key, unknown fields, a wrong type, a non-object and text that is not JSON all get 400.
    for (const auto& body : malformed) EXPECT_EQ(subscribe(a.phone, body).status, 400) << body;
    // A 5000-byte body is refused for its size with 413 instead of 400.
    EXPECT_EQ(subscribe(a.phone, std::string(5000, ' ')).status, 413);
    // None of the refused bodies left a subscription behind.
    EXPECT_EQ(
        Json::parse(client_.call("GET", "/functions/v1/approval-push-subscription", a.phone).body).at("subscribed"),
        false);
}

TEST(PushSettings, PushNeedsAContactAndTheTestOriginIsLoopbackOnly) {
    const auto dir = temp_dir("push-settings");
    // Refused settings: a subject without the mailto: scheme, an http subject, mailto: with no
    // address, a test origin that is not loopback, and a test origin without any subject.
    const std::vector<std::vector<std::string>> refused = {
        {"--vapid-subject", "ops@example.org"},
        {"--vapid-subject", "http://example.org"},
        {"--vapid-subject", "mailto:", "--push-test-origin", "https://127.0.0.1:9"},
        {"--vapid-subject", "mailto:a@b.org", "--push-test-origin", "https://push.example.org:9"},
        {"--push-test-origin", "https://127.0.0.1:9"},
    };
    for (auto args : refused) {
        // Six fixed arguments are put first, so args[6] and args[7] are the first pair under test
        // and are named in the failure message.
        args.insert(args.begin(),
                    {"serve", "--listen-plain", "--listen", "127.0.0.1:0", "--db", (dir / "relay.db").string()});
        const auto ran = run_relay(args);
        // Refusal shows as a nonzero exit status from the relay process.
        EXPECT_NE(ran.status, 0) << args[6] << " " << args[7];
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace korvane::relay::test
