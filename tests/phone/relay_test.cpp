// The relay calls against a real HTTPS server on loopback whose certificate comes from a CA made
// by the test: shapes refused before any connection, exact requests, the status rule, no
// redirects, the reply cap, an untrusted certificate and a server that never answers.
#include "phone/relay.hpp"

#include <gtest/gtest.h>

#include "phone/tls_server.hpp"

using namespace korvane;
using namespace korvane::phone;
using korvane::phone::testing::Recorded;
using korvane::phone::testing::reply;
using korvane::phone::testing::Scripted;
using korvane::phone::testing::TlsServer;

namespace {

// 43 characters: the accepted credential length, since 42 and 44 are refused below.
const std::string kCredential(43, 'A');
// A fixed, well-formed UUID used as the notified request id.
const std::string kRequestId = "6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f";

// `size` bytes of 'a' with dots at size/5, 2·size/5, 3·size/5 and 4·size/5, giving five segments
// in the shape of a compact JWE, e.g. size 100 puts dots at 20, 40, 60 and 80.
std::string envelope_of(std::size_t size) {
    std::string e(size, 'a');
    for (std::size_t i = 1; i <= 4; ++i) e[i * (size / 5)] = '.';
    return e;
}

class Relay : public ::testing::Test {
protected:
    // The server calls this on its own thread, so the scripted answer is read under mutex_ while
    // answer() may replace it from the test thread.
    Relay()
        : server_([this](const Recorded& r) {
              std::lock_guard lock(mutex_);
              return next_(r);
          }) {}
    void answer(std::function<Scripted(const Recorded&)> next) {
        std::lock_guard lock(mutex_);
        next_ = std::move(next);
    }
    // The server's origin plus the test CA file, so that the client can trust the loopback
    // certificate.
    RelayTarget target() { return {server_.origin(), server_.ca_file().string()}; }

    std::mutex mutex_;
    // By default every request gets 200 with "{}".
    std::function<Scripted(const Recorded&)> next_ = [](const Recorded&) { return reply(200, "{}"); };
    // Declared after mutex_ and next_, so both exist before the server can call back and outlive
    // it on destruction.
    TlsServer server_;
};

TEST_F(Relay, MalformedCredentialsAndEnvelopesNeverConnect) {
    // Wrong lengths, or '=' and '+', which are outside base64url; each call must refuse before
    // connecting.
    for (const std::string& credential :
         {std::string(42, 'A'), std::string(44, 'A'), std::string(42, 'A') + "=", std::string(42, 'A') + "+"}) {
        EXPECT_EQ(remote_exchange(target(), credential, std::nullopt).error(), "Invalid relay credential.");
        EXPECT_EQ(remote_notify(target(), credential, kRequestId, 1).error(), "Invalid notification request.");
    }
    std::string plus = envelope_of(100), equals = envelope_of(100);
    plus[3] = '+';
    equals[99] = '=';
    for (const std::string& envelope :
         {std::string("a.b.c.d"), std::string("a.b.c.d.e.f"), plus, equals, envelope_of(32769), std::string("")})
        EXPECT_EQ(remote_exchange(target(), kCredential, envelope).error(), "Invalid encrypted message.");
    EXPECT_EQ(remote_notify(target(), kCredential, "not-a-uuid", 1).error(), "Invalid notification request.");
    // None of the refused calls reached the server.
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Relay, PostSendsTheEnvelopeAndExpects202) {
    answer([](const Recorded&) { return reply(202, R"({"queued":true})"); });
    // The largest envelope allowed, 32768 bytes, is still sent.
    const std::string envelope = envelope_of(32768);
    auto got = remote_exchange(target(), kCredential, envelope);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(dump(got->value), R"({"queued":true})");
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/functions/v1/approval-relay");
    EXPECT_EQ(r.body, envelope);
    EXPECT_EQ(r.headers.at("authorization"), "Bearer " + kCredential);
    EXPECT_EQ(r.headers.at("cache-control"), "no-store");
    EXPECT_EQ(r.headers.at("content-type"), "application/jose");

    // A 200 answer to a post is not taken as confirmation: only 202 counts.
    answer([](const Recorded&) { return reply(200, R"({"queued":true})"); });
    EXPECT_EQ(remote_exchange(target(), kCredential, envelope).error(), "Relay exchange unconfirmed.");
}

TEST_F(Relay, GetFetchesAndKeepsTheReplyUnchanged) {
    const std::string messages = R"({"messages":[{"envelope":"a.b.c.d.e"},{"envelope":"A-_.b.c.d.9"}]})";
    answer([&](const Recorded&) { return reply(200, messages); });
    auto got = remote_exchange(target(), kCredential, std::nullopt);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(dump(got->value), messages);
    auto r = server_.requests().at(0);
    EXPECT_EQ(r.method, "GET");
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.headers.count("content-type"), 0u);
    EXPECT_EQ(r.headers.at("authorization"), "Bearer " + kCredential);
    EXPECT_EQ(r.headers.at("cache-control"), "no-store");

    // A fetch is confirmed only by 200; 202, 204 and 500 are all refused.
    for (int status : {202, 204, 500}) {
        answer([status](const Recorded&) { return reply(status, "{}"); });
        EXPECT_EQ(remote_exchange(target(), kCredential, std::nullopt).error(), "Relay exchange unconfirmed.")
            << status;
    }
    // A non-JSON body under status 200 is an invalid response, not an unconfirmed exchange.
    answer([](const Recorded&) { return reply(200, "<html>"); });
    EXPECT_EQ(remote_exchange(target(), kCredential, std::nullopt).error(), "Invalid relay response.");
    // A hostile relay's deep reply is refused, not copied into a tree deep enough to crash.
    const std::string deep = R"({"messages":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
    answer([&](const Recorded&) { return reply(200, deep); });
    EXPECT_EQ(remote_exchange(target(), kCredential, std::nullopt).error(), "Invalid relay response.");
}

// Checks the reply parser directly, without a network call.
TEST(RelayReply, OnlyTheExactFormsPass) {
    const std::string max_envelope = envelope_of(32768);
    std::string full = R"({"messages":[)";
    // Exactly 32 entries; too_many adds a 33rd before closing the array.
    for (int i = 0; i < 32; ++i) full += std::string(i ? "," : "") + R"({"envelope":"a.b.c.d.e"})";
    const std::string too_many = full + R"(,{"envelope":"a.b.c.d.e"}]})";
    full += "]}";
    struct Case {
        const char* name;
        std::string body;
        RelayCall call;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"queued", R"({"queued":true})", RelayCall::post, true},
        {"queued false", R"({"queued":false})", RelayCall::post, false},
        {"queued with more", R"({"queued":true,"x":1})", RelayCall::post, false},
        {"messages answer to a post", R"({"messages":[]})", RelayCall::post, false},
        {"empty mailbox", R"({"messages":[]})", RelayCall::fetch, true},
        {"32 entries", full, RelayCall::fetch, true},
        {"33 entries", too_many, RelayCall::fetch, false},
        {"largest envelope", R"({"messages":[{"envelope":")" + max_envelope + R"("}]})", RelayCall::fetch, true},
        {"envelope too long", R"({"messages":[{"envelope":")" + envelope_of(32769) + R"("}]})", RelayCall::fetch,
         false},
        {"envelope not a JWE", R"({"messages":[{"envelope":"a.b.c"}]})", RelayCall::fetch, false},
        {"envelope not text", R"({"messages":[{"envelope":5}]})", RelayCall::fetch, false},
        {"entry with more", R"({"messages":[{"envelope":"a.b.c.d.e","from":1}]})", RelayCall::fetch, false},
        {"queued answer to a fetch", R"({"queued":true})", RelayCall::fetch, false},
        {"messages not an array", R"({"messages":{}})", RelayCall::fetch, false},
        {"four levels", R"({"messages":[[{"envelope":"a.b.c.d.e"}]]})", RelayCall::fetch, false},
        {"deep arrays", R"({"messages":)" + std::string(120000, '[') + std::string(120000, ']') + "}", RelayCall::fetch,
         false},
        {"deep objects", std::string(5000, '{'), RelayCall::fetch, false},
        {"not JSON", "{", RelayCall::fetch, false},
    };
    for (const auto& c : cases) {
        auto reply = parse_relay_reply(c.body, c.call);
        EXPECT_EQ(reply.has_value(), c.accepted) << c.name;
        // The error text is checked only where the reply was both expected to fail and did fail.
        if (!c.accepted && !reply) {
            EXPECT_EQ(reply.error(), "Invalid relay response.") << c.name;
        }
    }
}

TEST_F(Relay, RedirectsAreNotFollowed) {
    answer([this](const Recorded&) {
        // A redirect to the same endpoint on the same server.
        return reply(307, "{}", {{"Location", server_.origin() + "/functions/v1/approval-relay"}});
    });
    EXPECT_EQ(remote_exchange(target(), kCredential, std::nullopt).error(), "Relay exchange unconfirmed.");
    // Only the first request arrived, so the Location was not followed.
    EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(Relay, ReplyCapIsInclusive) {
    const std::string empty = R"({"messages":[]})";
    // Exactly kMaxRelayReplyBytes long; the padding is whitespace, so it parses to the same value
    // as `empty`.
    const std::string fits = empty + std::string(kMaxRelayReplyBytes - empty.size(), ' ');
    answer([&](const Recorded&) { return reply(200, fits); });
    auto got = remote_exchange(target(), kCredential, std::nullopt);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(dump(got->value), empty);
    // One byte over the cap is refused as too large.
    const std::string over = fits + " ";
    answer([&](const Recorded&) { return reply(200, over); });
    EXPECT_EQ(remote_exchange(target(), kCredential, std::nullopt).error(), "Relay response too large.");
}

TEST_F(Relay, CertificatesAreChecked) {
    // Without the test CA only the system trust store counts, which does not know it.
    RelayTarget system_only{server_.origin(), ""};
    EXPECT_EQ(remote_exchange(system_only, kCredential, std::nullopt).error(), "Relay exchange unconfirmed.");
    EXPECT_EQ(remote_notify(system_only, kCredential, kRequestId, 1).error(), "Notification unavailable.");
}

TEST_F(Relay, NotifyBodyAndStatus) {
    // With the default 200 answer the notification succeeds; the body carries the expiry,
    // operation and request id in that order.
    ASSERT_TRUE(remote_notify(target(), kCredential, kRequestId, 1797429720000));
    auto r = server_.requests().at(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/functions/v1/approval-push");
    EXPECT_EQ(r.body, R"({"expiresAt":1797429720000,"operation":"notify","requestId":")" + kRequestId + "\"}");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    EXPECT_EQ(r.headers.at("authorization"), "Bearer " + kCredential);

    // A 202 answer combined with a negative expiresAt is refused with the notification error.
    answer([](const Recorded&) { return reply(202, "{}"); });
    EXPECT_EQ(remote_notify(target(), kCredential, kRequestId, -5).error(), "Notification unavailable.");
}

TEST_F(Relay, AServerThatNeverAnswersIsCutByTheTimeLimit) {
    answer([](const Recorded&) {
        Scripted s;
        // The server receives the request and never answers.
        s.hang = true;
        return s;
    });
    // The real mailbox limits (10 s for the whole request).
    EXPECT_EQ(remote_exchange(target(), kCredential, std::nullopt).error(), "Relay exchange unconfirmed.");
    // Two one-second limits passed to the notify call keep this case short.
    EXPECT_EQ(
        remote_notify(target(), kCredential, kRequestId, 1, {std::chrono::seconds(1), std::chrono::seconds(1)}).error(),
        "Notification unavailable.");
}

}  // namespace
