// The relay as a real process on loopback over TLS with a throw-away CA, driven by a real HTTPS
// client: the mailbox contract, its refusals, limits, provisioning and operations.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <regex>

#include "core/ids.hpp"
#include "credentials.hpp"
#include "http/framing_table.hpp"
#include "support.hpp"

namespace korvane::relay::test {
namespace {

// Runs the relay as a child process on loopback and drives it three ways: through the fixture's
// HTTPS client, through raw Boost.Asio TLS streams, and through bare sockets. Tests that need
// pairs call provision before starting the relay. A Grant holds a pair id, a desktop credential
// and a phone credential, and what one side posts is fetched with the other side's credential. The
// relay's flags go either to start() or to a RelayProcess built directly. The helpers in the inner
// namespace open sockets from chosen loopback addresses and read a process's CPU time from /proc.
class RelayTest : public RelayFixture {
protected:
    // Builds the same envelope that envelope(tag) returns and appends the tag, not the envelope,
    // to the fixture's secrets_ list.
    std::string secret_envelope(const std::string& tag) {
        auto e = envelope(tag);
        secrets_.push_back(tag);
        return e;
    }
};

TEST_F(RelayTest, BothSidesExchangeInOrderAndAnotherPairSeesNothing) {
    // Pair a carries all the traffic; pair b is there only to show that one pair's mailboxes are
    // isolated from the other's.
    const Grant a = provision(), b = provision();
    start();
    const auto first = secret_envelope("SECRETfirst"), second = secret_envelope("SECRETsecond");
    for (const auto& e : {first, second}) {
        const auto r = client_.post(a.credential, e);
        // The body is compared as parsed JSON, so key order and spacing do not matter, but no
        // other member may appear.
        EXPECT_EQ(r.status, 202);
        EXPECT_EQ(Json::parse(r.body), Json::parse(R"({"queued":true})"));
    }
    // The sender's own mailbox and the other pair's stay empty, from either of their credentials.
    EXPECT_TRUE(client_.envelopes(a.credential).empty());
    EXPECT_TRUE(client_.envelopes(b.credential).empty());
    EXPECT_TRUE(client_.envelopes(b.phone).empty());
    // The phone side receives both envelopes in posting order, first then second.
    EXPECT_EQ(client_.envelopes(a.phone), (std::vector<std::string>{first, second}));
    EXPECT_TRUE(client_.envelopes(a.phone).empty()) << "fetched envelopes are removed";

    // The direction is now reversed: the phone posts and the desktop fetches, while pair b's phone
    // traffic lands only in b's desktop mailbox.
    const auto reply = secret_envelope("SECRETreply");
    EXPECT_EQ(client_.post(a.phone, reply).status, 202);
    EXPECT_EQ(client_.post(b.phone, envelope("other-pair")).status, 202);
    EXPECT_EQ(client_.envelopes(a.credential), std::vector<std::string>{reply});
    EXPECT_EQ(client_.envelopes(b.credential), std::vector<std::string>{envelope("other-pair")});
}

TEST_F(RelayTest, FetchTakesAtMost32AndAFullMailboxDropsItsOldest) {
    const Grant a = provision();
    // With a cap of 40, posts n0 to n39 fill the mailbox exactly. The high --rate keeps the 41
    // posts clear of 429.
    start({"--mailbox-cap", "40", "--rate", "100000"});
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(client_.post(a.credential, envelope(std::string("n").append(std::to_string(i)))).status, 202);
    // The newest always gets in; the oldest waiting envelope makes room for it.
    EXPECT_EQ(client_.post(a.credential, envelope("overflow")).status, 202);
    // n0 was dropped to make room for the overflow envelope, leaving n1 to n39 plus overflow, 40
    // in all. The first fetch returns the 32 oldest of these, n1 to n32.
    const auto batch = client_.envelopes(a.phone);
    ASSERT_EQ(batch.size(), 32u);
    EXPECT_EQ(batch.front(), envelope("n1"));
    EXPECT_EQ(batch.back(), envelope("n32"));
    // The remaining 8 are n33 to n39, which is seven envelopes, followed by the overflow envelope.
    const auto rest = client_.envelopes(a.phone);
    ASSERT_EQ(rest.size(), 8u);
    EXPECT_EQ(rest.back(), envelope("overflow"));
}

TEST_F(RelayTest, EnvelopesExpireAfterTheTtl) {
    const Grant a = provision();
    // With --ttl 1, the 1.5 s sleep below must outlast the envelope's lifetime, so the fetch finds
    // nothing.
    start({"--ttl", "1"});
    EXPECT_EQ(client_.post(a.credential, envelope("stale")).status, 202);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(client_.envelopes(a.phone).empty());
}

TEST_F(RelayTest, RefusesEveryMalformedRequest) {
    const Grant a = provision(), revoked = provision();
    // The table is checked one row at a time on this single relay. The high rate keeps its many
    // requests on a single credential from turning into 429.
    start({"--rate", "100000"});
    // The revoke command runs against the same database while the server is up, and the revoked
    // rows below expect the live server to honour it.
    ASSERT_EQ(run_relay({"revoke", "--db", db_.string(), revoked.pair}).status, 0);
    const std::string relay = "/functions/v1/approval-relay", push = "/functions/v1/approval-push",
                      rotate = "/functions/v1/approval-credential";
    // The members come in the order expiresAt, operation, requestId. The alert rows below change
    // exactly one aspect of this body at a time to get 400 or 413.
    const std::string valid_push =
        R"({"expiresAt":1893456000000,"operation":"notify","requestId":")" + *new_uuid() + "\"}";
    // The first call measures an envelope with no tag and no extra size. The second call sizes its
    // envelope by subtracting that length from 32768, giving the "largest envelope" row; that
    // envelope plus one character is the 413 row.
    std::string largest = envelope("", 0);
    largest = envelope("", 32768 - largest.size());
    // The credential and the body are optional, so a row can leave out the Authorization or the
    // body entirely. `what` only labels failure messages.
    struct Row {
        std::string what, method, path;
        std::optional<std::string> credential, body;
        long status;
    };
    // The 43-character all-'A' value has the same length and alphabet as a real credential (see
    // the provisioning test), so only its being unknown is tested. The only mailbox post meant to
    // succeed is "largest envelope".
    const std::vector<Row> rows = {
        {"no credential", "GET", relay, std::nullopt, std::nullopt, 401},
        {"unknown credential", "GET", relay, std::string(43, 'A'), std::nullopt, 401},
        {"revoked pair", "GET", relay, revoked.credential, std::nullopt, 401},
        {"revoked phone", "POST", push, revoked.phone, valid_push, 401},
        {"short credential", "GET", relay, a.credential.substr(1), std::nullopt, 401},
        {"padded credential", "GET", relay, a.credential.substr(1) + "=", std::nullopt, 401},
        {"credential with one extra character", "GET", relay, a.credential + "A", std::nullopt, 401},
        {"phone credential with one extra character", "POST", push, a.phone + "x", valid_push, 401},
        {"wrong method on mailbox", "PUT", relay, a.credential, envelope("x"), 405},
        {"wrong method on push", "GET", push, a.credential, std::nullopt, 405},
        {"unknown path", "GET", "/functions/v1/other", a.credential, std::nullopt, 404},
        {"trailing slash", "GET", relay + "/", a.credential, std::nullopt, 404},
        {"three dots", "POST", relay, a.credential, "a.b.c.d", 400},
        {"five dots", "POST", relay, a.credential, "a.b.c.d.e.f", 400},
        {"plus sign", "POST", relay, a.credential, "a+.b.c.d.e", 400},
        {"empty envelope", "POST", relay, a.credential, "", 400},
        {"oversized envelope", "POST", relay, a.credential, largest + "x", 413},
        {"largest envelope", "POST", relay, a.credential, largest, 202},
        {"alert members out of order", "POST", push, a.credential,
         R"({"operation":"notify","expiresAt":1,"requestId":")" + *new_uuid() + "\"}", 400},
        {"alert with extra member", "POST", push, a.credential,
         R"({"expiresAt":1,"operation":"notify","requestId":")" + *new_uuid() + R"(","x":1})", 400},
        {"alert other operation", "POST", push, a.credential,
         R"({"expiresAt":1,"operation":"wipe","requestId":")" + *new_uuid() + "\"}", 400},
        {"alert id not a uuid", "POST", push, a.credential, R"({"expiresAt":1,"operation":"notify","requestId":"x"})",
         400},
        {"alert expiry not an integer", "POST", push, a.credential,
         R"({"expiresAt":"1","operation":"notify","requestId":")" + *new_uuid() + "\"}", 400},
        {"alert not JSON", "POST", push, a.credential, "notify", 400},
        {"alert too large", "POST", push, a.credential, std::string(2000, ' ') + valid_push, 413},
        {"alert from the phone", "POST", push, a.phone, valid_push, 403},
        {"valid alert", "POST", push, a.credential, valid_push, 200},
        {"new credential without the old one", "POST", rotate, std::nullopt, R"({"credential":")" + a.phone + "\"}",
         401},
        {"new credential for a revoked pair", "POST", rotate, revoked.phone, R"({"credential":")" + a.phone + "\"}",
         401},
        {"wrong method on credential", "GET", rotate, a.phone, std::nullopt, 405},
        {"new credential too short", "POST", rotate, a.phone, R"({"credential":")" + a.phone.substr(1) + "\"}", 400},
        {"new credential with extra member", "POST", rotate, a.phone,
         R"({"credential":")" + a.phone + R"(","side":"desktop"})", 400},
        {"new credential not JSON", "POST", rotate, a.phone, a.phone, 400},
        {"new credential too large", "POST", rotate, a.phone, std::string(300, ' '), 413},
    };
    // Stores the first 401 body seen. Every later 401 must match it byte for byte, whichever kind
    // of credential failure caused it.
    std::string unauthorized_body;
    for (const auto& row : rows) {
        const auto r = client_.call(row.method, row.path, row.credential, row.body);
        EXPECT_EQ(r.status, row.status) << row.what << ": " << r.body;
        if (row.status == 401) {
            // No hint whether the credential exists, was revoked or was malformed.
            if (unauthorized_body.empty()) unauthorized_body = r.body;
            EXPECT_EQ(r.body, unauthorized_body) << row.what;
        }
        // Every 405 answer must list the allowed methods in an Allow header.
        if (row.status == 405) {
            EXPECT_TRUE(r.has_header("Allow: ")) << row.what;
        }
    }
    // Of all the rows, only the largest envelope was stored, and it arrives intact at the phone.
    EXPECT_EQ(client_.envelopes(a.phone), std::vector<std::string>{largest});
}

TEST_F(RelayTest, RateLimitsEachCredentialOnItsOwn) {
    const Grant a = provision();
    start({"--rate", "60"});  // bursts of 6
    long last = 0;
    // Seven fetches in a row on the desktop credential must exhaust its burst. Only the last
    // status is checked, so how the first six fared is not asserted.
    for (int i = 0; i < 7; ++i) last = client_.fetch(a.credential).status;
    EXPECT_EQ(last, 429);
    EXPECT_EQ(client_.fetch(a.phone).status, 200) << "the other side has its own budget";
}

// The phone leaves the credential derived from the pairing code for a random one: the old one is
// refused from then on, the mailbox stays, and a retry after a lost reply, made with the new one,
// succeeds.
TEST_F(RelayTest, ACallerReplacesItsCredentialAndTheOldOneIsRefused) {
    // Pair b exists only for the 409 check further down, where its phone credential is the one
    // that must not be taken over.
    const Grant a = provision(), b = provision();
    start({"--rate", "100000"});
    const std::string path = "/functions/v1/approval-credential";
    // The body carries the replacement credential; the call is authorized by the credential
    // currently in use.
    const auto body = [](const std::string& credential) { return R"({"credential":")" + credential + "\"}"; };
    // fresh is a new random credential, recorded in secrets_ like the other secret values.
    const std::string fresh = *new_credential();
    secrets_.push_back(fresh);
    // An envelope is queued for the phone before the swap, so its delivery to fresh shows the
    // mailbox moved with the credential.
    ASSERT_EQ(client_.post(a.credential, envelope("waiting")).status, 202);

    const auto replaced = client_.call("POST", path, a.phone, body(fresh), "application/json");
    EXPECT_EQ(replaced.status, 200) << replaced.body;
    EXPECT_EQ(Json::parse(replaced.body), Json::parse(R"({"replaced":true})"));
    EXPECT_EQ(client_.fetch(a.phone).status, 401) << "the code-derived credential is refused";
    // A retry made with the old credential is also 401. This is why a phone whose reply was lost
    // must retry with the new credential, as below.
    EXPECT_EQ(client_.call("POST", path, a.phone, body(fresh), "application/json").status, 401);
    EXPECT_EQ(client_.envelopes(fresh), std::vector<std::string>{envelope("waiting")}) << "the mailbox stays";
    // The reply was lost: the phone retries with the new credential, which replaces itself.
    EXPECT_EQ(client_.call("POST", path, fresh, body(fresh), "application/json").status, 200);
    // Another caller's credential cannot be taken over, and both keep working.
    EXPECT_EQ(client_.call("POST", path, fresh, body(b.phone), "application/json").status, 409);
    EXPECT_EQ(client_.fetch(b.phone).status, 200);

    // The desktop side is untouched: its posts now reach fresh, and posts made with fresh reach
    // it.
    EXPECT_EQ(client_.post(a.credential, envelope("after")).status, 202);
    EXPECT_EQ(client_.envelopes(fresh), std::vector<std::string>{envelope("after")});
    EXPECT_EQ(client_.post(fresh, envelope("reply")).status, 202);
    EXPECT_EQ(client_.envelopes(a.credential), std::vector<std::string>{envelope("reply")});
    // stop() returns the exit status. The second start serves the same database again, which
    // checks that the swap was persisted.
    EXPECT_EQ(relay_->stop(), 0);
    start();
    EXPECT_EQ(client_.fetch(a.phone).status, 401) << "kept across a restart";
    EXPECT_EQ(client_.fetch(fresh).status, 200);
}

TEST_F(RelayTest, RestartKeepsUndeliveredEnvelopes) {
    const Grant a = provision();
    start();
    EXPECT_EQ(client_.post(a.credential, envelope("kept")).status, 202);
    // The relay is stopped cleanly, and the same database is then served again.
    EXPECT_EQ(relay_->stop(), 0) << "SIGTERM ends the relay cleanly";
    // The log is written as JSON events, and a clean stop leaves a "stopped" event in it.
    EXPECT_NE(read_file(log_).find("\"event\":\"stopped\""), std::string::npos);
    start();
    EXPECT_EQ(client_.envelopes(a.phone), std::vector<std::string>{envelope("kept")});
}

// Several clients post at once on the relay's I/O threads; the process is killed mid-stream. After a restart every
// envelope that was answered 202 is delivered, in the order it was accepted, and nothing is delivered twice.
TEST_F(RelayTest, KillingTheRelayUnderLoadLosesNoAcknowledgedEnvelope) {
    constexpr int kPairs = 4;
    std::vector<Grant> grants;
    grants.reserve(kPairs);
    for (int i = 0; i < kPairs; ++i) grants.push_back(provision());
    // Three I/O threads give concurrent posts. The huge rate and cap keep rate limiting and
    // overflow drops from refusing or discarding anything during the run.
    start({"--rate", "1000000", "--mailbox-cap", "100000", "--threads", "3"});
    // Each writer touches only its own pair's slot in sent and acknowledged, so no lock is needed.
    // The vectors are read only after every writer has been joined.
    std::vector<std::vector<std::string>> sent(kPairs), acknowledged(kPairs);
    std::atomic<bool> killed{false};
    // Counts the 202 answers for pair 0. The kill waits until there are 40 of them, so real data
    // is in flight when it happens.
    std::atomic<std::size_t> first_pair_acknowledged{0};
    std::vector<std::thread> writers;
    writers.reserve(kPairs);
    for (int p = 0; p < kPairs; ++p)
        writers.emplace_back([&, p] {
            // killed is read before each post. A writer therefore finishes the post it is in when
            // the flag flips, and then stops.
            for (int n = 0; !killed; ++n) {
                std::string tag = "p";  // appended: GCC 12 misreads the concatenation in Release
                tag += std::to_string(p);
                tag += 'n';
                tag += std::to_string(n);
                const auto e = envelope(tag);
                // The envelope enters sent before it is posted, so it is listed even when the kill
                // cuts off its answer.
                sent[p].push_back(e);
                // Any non-202 answer, including a failure once the process is gone, leaves the
                // envelope unacknowledged, and the loop moves on to the next number.
                if (client_.post(grants[p].credential, e).status != 202) continue;
                acknowledged[p].push_back(e);
                if (p == 0) ++first_pair_acknowledged;
            }
        });
    EXPECT_TRUE(eventually([&] { return first_pair_acknowledged >= 40; }));
    // The process is killed first and the flag is set afterwards. Writers may still post to a dead
    // relay for a moment; those posts fail and are not acknowledged.
    relay_->kill();
    killed = true;
    for (auto& w : writers) w.join();

    start();
    for (int p = 0; p < kPairs; ++p) {
        std::vector<std::string> delivered;
        // The loop fetches until the mailbox is empty, because one fetch returns at most 32
        // envelopes.
        for (;;) {
            const auto batch = client_.envelopes(grants[p].phone);
            if (batch.empty()) break;
            delivered.insert(delivered.end(), batch.begin(), batch.end());
        }
        // What was answered 202 is all there, in order; at most the one post in flight at the
        // kill may have been stored without its answer.
        ASSERT_GE(delivered.size(), acknowledged[p].size()) << "pair " << p;
        EXPECT_LE(delivered.size(), acknowledged[p].size() + 1) << "pair " << p;
        // The acknowledged envelopes must be a prefix of what was delivered.
        EXPECT_TRUE(std::equal(acknowledged[p].begin(), acknowledged[p].end(), delivered.begin())) << "pair " << p;
        // What was delivered must be a prefix of what was sent. This rules out duplicates,
        // reordering and envelopes that were never posted.
        EXPECT_TRUE(std::equal(delivered.begin(), delivered.end(), sent[p].begin())) << "pair " << p;
    }
}

// A TLS connection that never finishes its request is closed once the client budget runs out.
TEST_F(RelayTest, ASlowClientIsCutOff) {
    provision();
    // --client-timeout 1 sets the client budget that the half-written request below must exceed.
    start({"--client-timeout", "1"});
    namespace net = boost::asio;
    net::io_context io;
    net::ssl::context tls(net::ssl::context::tls_client);
    tls.load_verify_file(ca_->ca.string());
    tls.set_verify_mode(net::ssl::verify_peer);
    net::ssl::stream<net::ip::tcp::socket> stream(io, tls);
    stream.next_layer().connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(relay_->port())});
    stream.handshake(net::ssl::stream_base::client);
    // The request head has no closing blank line, so the request can never be complete.
    const std::string partial = "GET /functions/v1/approval-relay HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    net::write(stream, net::buffer(partial));
    timeval limit{20, 0};  // far beyond the budget: the read must end because the relay closed
    ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const auto began = std::chrono::steady_clock::now();
    char byte;
    boost::system::error_code ec;
    // The read blocks until the relay closes the connection, and returns 0 bytes with an error.
    const auto n = stream.read_some(net::buffer(&byte, 1), ec);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(ec) << "the relay closed the connection";
    // The 15 s bound is below the 20 s receive timeout. Passing shows that the relay ended the
    // read, not the socket timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));

    // A bare TCP connection that never starts TLS goes the same way.
    net::ip::tcp::socket raw(io);
    // This socket never sends a TLS hello. The relay closing it shows up as eof with no bytes
    // read.
    raw.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(relay_->port())});
    ::setsockopt(raw.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    EXPECT_EQ(raw.read_some(net::buffer(&byte, 1), ec), 0u);
    EXPECT_EQ(ec, net::error::eof);
}

TEST_F(RelayTest, ProvisionWritesAPrivateGrantAndNeverOverwritesOne) {
    const auto out = dir_ / "data" / "com.korvane.desktop" / "relay-grant.json";
    // The mixed-case origin with a trailing slash is given to provision to check how the origin is
    // normalised (see relayOrigin below).
    const auto ran = run_relay(
        {"provision", "--db", db_.string(), "--origin", "https://Relay.Example.org/", "--grant-out", out.string()});
    ASSERT_EQ(ran.status, 0) << ran.out;
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // Only the owner may read or write the grant file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = read_file(out);
    const auto grant = Json::parse(text);
    // The grant has exactly four members: code, pair, credential and relayOrigin.
    EXPECT_EQ(grant.size(), 4u);
    const std::string code = grant.at("code"), pair = grant.at("pair"), credential = grant.at("credential");
    // The code, the desktop credential and the phone credential derived from the code are all
    // added to secrets_.
    secrets_.insert(secrets_.end(), {code, credential, derive_phone_credential(code)});
    // The code is 32 lowercase hex digits, the pair id is a version-4 UUID, and the credential is
    // 43 base64url characters with no padding.
    EXPECT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{32}")));
    EXPECT_TRUE(
        std::regex_match(pair, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_TRUE(std::regex_match(credential, std::regex("[A-Za-z0-9_-]{43}")));
    // The origin is stored lower-cased and with no trailing slash.
    EXPECT_EQ(grant.at("relayOrigin"), "https://relay.example.org");
    // Neither the code nor the credential appears in the command's output.
    EXPECT_EQ(ran.out.find(code), std::string::npos);
    EXPECT_EQ(ran.out.find(credential), std::string::npos);

    // The second run targets the same file. It must fail with "already exists" and leave the file
    // byte for byte as before.
    const auto again = run_relay(
        {"provision", "--db", db_.string(), "--origin", "https://relay.example.org", "--grant-out", out.string()});
    EXPECT_NE(again.status, 0);
    EXPECT_NE(again.out.find("already exists"), std::string::npos) << again.out;
    EXPECT_EQ(read_file(out), text);

    // An http origin is refused, and no grant file is created.
    const auto refused_origin = run_relay({"provision", "--db", db_.string(), "--origin", "http://relay.example.org",
                                           "--grant-out", (dir_ / "other.json").string()});
    EXPECT_NE(refused_origin.status, 0);
    EXPECT_FALSE(fs::exists(dir_ / "other.json"));

    // Exactly one pair was registered, and the listing shows no secret.
    const auto pairs = run_relay({"pairs", "--db", db_.string()});
    EXPECT_EQ(pairs.status, 0);
    EXPECT_NE(pairs.out.find(pair), std::string::npos);
    EXPECT_EQ(std::count(pairs.out.begin(), pairs.out.end(), '\n'), 2) << pairs.out;
}

TEST_F(RelayTest, PlainHttpOnlyOnLoopback) {
    // Plain HTTP on a non-loopback address is refused, and the message mentions loopback.
    const auto refused = run_relay({"serve", "--listen-plain", "--listen", "0.0.0.0:0", "--db", db_.string()});
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.out.find("loopback"), std::string::npos) << refused.out;
    EXPECT_NE(run_relay({"serve", "--listen", "127.0.0.1:0", "--db", db_.string()}).status, 0)
        << "TLS without a certificate is refused";

    const Grant a = provision();
    // The relay is built directly with plain-HTTP flags only, passing no --cert or --key.
    relay_ = std::make_unique<RelayProcess>(
        std::vector<std::string>{"--listen-plain", "--listen", "127.0.0.1:0", "--db", db_.string()}, log_);
    ASSERT_GT(relay_->port(), 0);
    // This Client is given no CA file, unlike the HTTPS client built later with ca_->ca.
    const Client plain{"http://127.0.0.1:" + std::to_string(relay_->port()), {}, {}};
    EXPECT_EQ(plain.post(a.credential, envelope("p")).status, 202);
}

TEST_F(RelayTest, SettingsFileWithFlagsOverridingIt) {
    const Grant a = provision();
    // The file sets port 1, a TTL of 60, a mailbox cap of 1 and one thread; the listen value is
    // overridden by the flag.
    std::ofstream(dir_ / "relay.toml") << "listen = \"127.0.0.1:1\"\nttl = 60\nmailbox_cap = 1\nthreads = 1\n";
    start({"--config", (dir_ / "relay.toml").string()});  // the fixture's --listen 127.0.0.1:0 wins
    EXPECT_EQ(client_.post(a.credential, envelope("one")).status, 202);
    EXPECT_EQ(client_.post(a.credential, envelope("two")).status, 202);
    // With a cap of 1, "two" pushed "one" out of the mailbox.
    EXPECT_EQ(client_.envelopes(a.phone), std::vector<std::string>{envelope("two")}) << "mailbox_cap from the file";
    EXPECT_TRUE(logged("\"threads\":1")) << "threads from the file";

    // An unknown key fails serve, and the error names the key.
    std::ofstream(dir_ / "bad.toml") << "mailbox_capacity = 3\n";
    const auto bad = run_relay({"serve", "--config", (dir_ / "bad.toml").string()});
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.out.find("mailbox_capacity"), std::string::npos) << bad.out;
    // threads = 0 is refused, and the error names the setting.
    std::ofstream(dir_ / "no-threads.toml") << "threads = 0\n";
    const auto none = run_relay({"serve", "--config", (dir_ / "no-threads.toml").string()});
    EXPECT_NE(none.status, 0);
    EXPECT_NE(none.out.find("threads"), std::string::npos) << none.out;
}

TEST_F(RelayTest, AlertsGoToThePairsWebhookWithTheFixedTextAndFailuresNeverFailThePush) {
    namespace net = boost::asio;
    namespace http = boost::beast::http;
    // A plain HTTP endpoint on loopback standing in for a push service's topic URL.
    net::io_context io;
    // Port 0 lets the system pick a free port, which the webhook URL is then built from.
    net::ip::tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
    std::mutex mutex;
    std::vector<http::request<http::string_body>> received;
    // The hook thread accepts one connection, reads one request, answers 200 over HTTP/1.1 and
    // stores the request under the mutex.
    std::thread hook([&] {
        boost::system::error_code ec;
        auto socket = acceptor.accept(ec);
        // If accept fails, the thread stores nothing, and the eventually below fails.
        if (ec) return;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> req;
        http::read(socket, buffer, req, ec);
        http::response<http::string_body> res{http::status::ok, 11};
        res.prepare_payload();
        http::write(socket, res, ec);
        std::lock_guard lock(mutex);
        received.push_back(std::move(req));
    });
    const std::string topic = "topic-SECRETname";
    secrets_.push_back(topic);
    // The topic is the path of the webhook URL given at provisioning, and it is recorded in
    // secrets_.
    const Grant a =
        provision({"--webhook", "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/" + topic});
    start();
    const std::string request_id = *new_uuid();
    const auto body = R"({"expiresAt":1893456000000,"operation":"notify","requestId":")" + request_id + "\"}";
    EXPECT_EQ(client_.call("POST", "/functions/v1/approval-push", a.credential, body, "application/json").status, 200);
    // The webhook may be reached after the push has already been answered, so the test polls for
    // it.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !received.empty();
    }));
    // After join, the hook thread no longer touches received, so it can be read without the lock.
    hook.join();
    EXPECT_EQ(received[0].method(), http::verb::post);
    EXPECT_EQ(received[0].target(), "/" + topic);
    // The body is fixed text, so it carries neither the request id nor the expiry.
    EXPECT_EQ(received[0].body(), "A permission request is waiting for your decision.");

    // A webhook that cannot be reached: the push is still answered 200 and the failure is logged.
    ASSERT_EQ(run_relay({"alert", "--db", db_.string(), a.pair, "--webhook", "http://127.0.0.1:1/" + topic}).status, 0);
    EXPECT_EQ(client_.call("POST", "/functions/v1/approval-push", a.credential, body, "application/json").status, 200);
    EXPECT_TRUE(eventually([&] { return read_file(log_).find("\"event\":\"alert_failed\"") != std::string::npos; }));
    // The request id must not appear anywhere in the log, not even in the failure event.
    EXPECT_EQ(read_file(log_).find(request_id), std::string::npos) << "the request's id is not logged";
}

TEST_F(RelayTest, ServesThePhoneAppFilesSafely) {
    const auto site = dir_ / "phone";
    fs::create_directories(site / "assets");
    // An existing, empty folder is used to show that directories are not listed.
    fs::create_directories(site / "empty");
    std::ofstream(site / "index.html") << "<!doctype html><title>phone</title>";
    std::ofstream(site / "assets" / "app.js") << "console.log(1)";
    std::ofstream(site / "manifest.webmanifest") << "{}";
    // .env is a dot-file and must not be served.
    std::ofstream(site / ".env") << "hidden";
    std::ofstream(dir_ / "outside.txt") << "outside";
    // escape.txt is a link inside the folder that points at a file outside it.
    fs::create_symlink(dir_ / "outside.txt", site / "escape.txt");
    start({"--phone-dir", site.string()});
    struct Row {
        std::string method, path;
        long status;
        std::string type;
    };
    const std::vector<Row> rows = {
        {"GET", "/phone/", 200, "text/html; charset=utf-8"},
        {"GET", "/phone/index.html?v=2", 200, "text/html; charset=utf-8"},
        {"GET", "/phone/assets/app.js", 200, "text/javascript; charset=utf-8"},
        {"GET", "/phone/manifest.webmanifest", 200, "application/manifest+json"},
        {"GET", "/phone", 308, ""},
        {"GET", "/phone/missing.js", 404, ""},
        {"GET", "/phone/empty/", 404, ""},       // a folder is never listed
        {"GET", "/phone/.env", 404, ""},         // no dot-files
        {"GET", "/phone/../relay.db", 404, ""},  // no way out of the folder
        {"GET", "/phone/%2e%2e/relay.db", 404, ""},
        {"GET", "/phone/assets/..%2f..%2frelay.db", 404, ""},
        {"GET", "/phone/escape.txt", 404, ""},  // nor through a symbolic link
        {"GET", "/phone/assets%5capp.js", 404, ""},
        {"POST", "/phone/index.html", 405, ""},
    };
    for (const auto& row : rows) {
        // No credential is sent, so the phone files are served without authorization.
        const auto r = client_.call(row.method, row.path, std::nullopt);
        EXPECT_EQ(r.status, row.status) << row.path;
        // Rows with a type are the files that are served. Each must carry its type and the CSP
        // header.
        if (!row.type.empty()) {
            EXPECT_TRUE(r.has_header("Content-Type: " + row.type)) << row.path << r.headers;
            EXPECT_TRUE(r.has_header("Content-Security-Policy: default-src 'self'")) << row.path;
        }
        // No answer may contain the text of the outside file, whatever its status.
        EXPECT_EQ(r.body.find("outside"), std::string::npos) << row.path;
    }
}

namespace {

// A raw TCP connection to the relay from a chosen loopback address; it never starts TLS.
int connect_from(const std::string& from, int port) {
    // The local side is bound to `from` before connecting, so the relay sees that source address.
    // On Linux every 127.x.y.z address is on loopback.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return -1;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    // A failed connect closes the descriptor and returns -1. The callers assert a descriptor of 0
    // or more.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the relay closed the connection within `wait`.
bool closed_by_relay(int fd, std::chrono::milliseconds wait) {
    // poll waits up to `wait` for the socket to become readable; a timeout or error returns false.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    // Once readable, recv returning 0 (an orderly close) or an error counts as closed. A byte of
    // data would make the function return false.
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// CPU seconds the process has used so far (user and system).
double cpu_seconds(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name in field 2 can contain spaces or parentheses, so parsing starts two
    // characters after the last ')', at field 3.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    // Fields 14 and 15 are the user and system times in clock ticks. Dividing their sum by
    // _SC_CLK_TCK gives seconds.
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

TEST_F(RelayTest, LooseFramingIsRefusedOverTlsAsByTheBroker) {
    const Grant a = provision();
    start();
    namespace net = boost::asio;
    namespace beast_http = boost::beast::http;
    const std::string body = envelope("framed");
    // The head ends without its blank line. loose_framing builds each named raw request from this
    // head and the body.
    const std::string head = "POST /functions/v1/approval-relay HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                             a.credential + "\r\nContent-Type: application/jose\r\n";
    // Each row uses a fresh TLS connection, so one refusal cannot affect the next row.
    for (const auto& row : korvane::http::testing::loose_framing(head, body)) {
        net::io_context io;
        net::ssl::context tls(net::ssl::context::tls_client);
        tls.load_verify_file(ca_->ca.string());
        tls.set_verify_mode(net::ssl::verify_peer);
        net::ssl::stream<net::ip::tcp::socket> stream(io, tls);
        stream.next_layer().connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(relay_->port())});
        stream.handshake(net::ssl::stream_base::client);
        net::write(stream, net::buffer(row.raw));
        boost::beast::flat_buffer buffer;
        beast_http::response<beast_http::string_body> answer;
        boost::system::error_code ec;
        // A complete response must be parsed with no error before its status is checked.
        beast_http::read(stream, buffer, answer, ec);
        ASSERT_FALSE(ec) << row.name << ": " << ec.message();
        EXPECT_EQ(answer.result_int(), 400u) << row.name << ": " << answer.body();
        // Even a refusal carries the HSTS header with the exact value asserted.
        EXPECT_EQ(answer[beast_http::field::strict_transport_security], "max-age=63072000") << row.name;
        char byte;
        // A second read must fail, which means the relay closed the connection after its 400.
        stream.read_some(net::buffer(&byte, 1), ec);
        EXPECT_TRUE(ec) << row.name << ": the connection stays open";
    }
    // None of the loose framings stored an envelope.
    EXPECT_TRUE(client_.envelopes(a.phone).empty()) << "no framing smuggled an envelope in";
    EXPECT_EQ(client_.post(a.credential, body).status, 202) << "a plainly framed post still works";
}

TEST_F(RelayTest, OneAddressCannotLockOutTheOthers) {
    const Grant a = provision();
    // Per address, the handshake cap of 4 is below the connection cap of 6 and the total of 24.
    // The 30 s handshake timeout keeps the silent connections from expiring on their own during
    // the test.
    start({"--max-connections", "24", "--max-connections-per-address", "6", "--max-handshakes-per-address", "4",
           "--handshake-timeout", "30"});
    // 127.0.0.2 opens as many silent connections as the whole relay may hold.
    std::vector<int> held;
    for (int i = 0; i < 24; ++i) {
        const int fd = connect_from("127.0.0.2", relay_->port());
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    std::size_t open = 0;
    // Each connection is given 300 ms to be closed; the ones still open are counted.
    for (int fd : held) open += closed_by_relay(fd, std::chrono::milliseconds(300)) ? 0 : 1;
    EXPECT_EQ(open, 4u) << "only its handshake share stays open";

    // Other addresses are served meanwhile.
    for (const std::string from : {"127.0.0.3", "127.0.0.4"}) {
        // A copy of the client, bound to another loopback address, must still be served.
        Client other = client_;
        other.interface = from;
        EXPECT_EQ(other.fetch(a.credential).status, 200) << from;
    }
    const std::string log = read_file(log_);
    EXPECT_NE(log.find(R"("event":"connection_refused")"), std::string::npos);
    EXPECT_NE(log.find("too many handshakes from one address"), std::string::npos);
    EXPECT_EQ(log.find("127.0.0.2"), std::string::npos) << "the raw address is never logged";
    EXPECT_NE(log.find(R"("client":")"), std::string::npos);
    for (int fd : held) ::close(fd);
}

// A sanitized build: its runtime's checks need descriptors the starved relay does not have.
#if defined(__SANITIZE_ADDRESS__)
#define KORVANE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports AddressSanitizer through __has_feature, while GCC defines __SANITIZE_ADDRESS__.
#define KORVANE_SANITIZED 1
#endif
#endif

TEST_F(RelayTest, RefusesToStartBelowItsOpenFileNeedAndIdlesAtTheLimit) {
    const Grant a = provision();
    {
        // The third argument caps the child's open-file limit at 64, below --max-connections 100.
        // The relay must refuse to start: no port, exit status 1, and a log line naming both
        // numbers.
        RelayProcess refused({"--listen", "127.0.0.1:0", "--cert", ca_->cert.string(), "--key", ca_->key.string(),
                              "--db", db_.string(), "--max-connections", "100"},
                             log_, 64);
        EXPECT_EQ(refused.port(), 0);
        EXPECT_EQ(refused.stop(), 1);
        EXPECT_NE(read_file(log_).find("The open-file limit (64) is below max_connections (100)"), std::string::npos)
            << read_file(log_);
    }
#ifdef KORVANE_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtime needs free descriptors of its own (it probes memory "
                    "through a pipe), so a descriptor-starved relay is judged in the plain builds";
#endif
    // The limit allows the connections but not the relay's own descriptors on top: accepting
    // runs out of descriptors before the cap applies.
    relay_ = std::make_unique<RelayProcess>(
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--cert", ca_->cert.string(), "--key", ca_->key.string(),
                                 "--db", db_.string(), "--max-connections", "32", "--max-connections-per-address",
                                 "1000", "--max-handshakes-per-address", "1000", "--handshake-timeout", "60"},
        log_, 32);
    // The limit of 32 equals max_connections. Per-address caps of 1000 take those limits out of
    // play, so descriptors run out first.
    ASSERT_GT(relay_->port(), 0) << read_file(log_);
    // client_ is rebuilt for this relay's port because start() was not used here.
    client_ = Client{"https://127.0.0.1:" + std::to_string(relay_->port()), ca_->ca, {}};
    std::vector<int> held;
    // 40 connections are more than the 32 descriptors allow.
    for (int i = 0; i < 40; ++i) {
        const int fd = connect_from("127.0.0.2", relay_->port());
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    // The half-second pause lets the relay reach the limit before CPU time is measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double before = cpu_seconds(relay_->pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double used = cpu_seconds(relay_->pid()) - before;
    // A relay retrying accept without pause would burn CPU. Under 0.5 s of CPU in 2 s shows that
    // it backed off.
    EXPECT_LT(used, 0.5) << "CPU seconds in 2 s while out of descriptors";
    EXPECT_NE(read_file(log_).find(R"("event":"accept_paused")"), std::string::npos) << read_file(log_);

    for (int fd : held) ::close(fd);
    // Accepting resumes after its back-off and after the closed sockets left in the queue are
    // taken and dropped; a slow (sanitized) build may need a few tries.
    int status = 0;
    // Up to 40 tries, 250 ms apart, give the relay about ten seconds to resume.
    for (int attempt = 0; attempt < 40 && status != 200; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
        status = client_.fetch(a.credential).status;
    }
    EXPECT_EQ(status, 200) << "served again once sockets closed";
}

}  // namespace
}  // namespace korvane::relay::test
