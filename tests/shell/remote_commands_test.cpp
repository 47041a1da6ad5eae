// The phone commands through the dispatcher on a real database: strict arguments, pairing and
// signed decisions, revocation, the remote test, and the credential store on a private keyring.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "core/clock.hpp"
#include "phone/keyring_env.hpp"
#include "phone/phone_fixture.hpp"
#include "phone/vault.hpp"
#include "platform/credential_store.hpp"
#include "shell/dispatch_fixture.hpp"

using namespace korvane;
using namespace korvane::shell;

namespace {

// Adds a test signer and fresh UUIDs for the pairing, desktop and phone ids, shared by each
// message a test builds.
class RemoteCommands : public korvane::shell::testing::Dispatch {
protected:
    void SetUp() override {
        Dispatch::SetUp();
        // Points the data folder at the test's temporary directory and creates the application
        // folder under it, so the phone commands write their files there.
        setenv("XDG_DATA_HOME", dir_.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): no command runs yet
        std::filesystem::create_directories(dir_ / "com.korvane.desktop");
    }
    // Builds a complete remote_enroll message from the fixture's ids and the given key text.
    std::string enroll_args(const std::string& key) {
        return dump(OJson{{"cmd", "remote_enroll"},
                          {"args", {{"pair", pair_}, {"desktop", desktop_}, {"phone", phone_}, {"key", key}}}});
    }
    // The signer's public point, base64url-encoded, is the key form remote_enroll accepts.
    std::string key() {
        auto point = signer_.point();
        return base64url_encode(point.data(), point.size());
    }

    phone::testing::Signer signer_;
    std::string pair_ = *new_uuid(), desktop_ = *new_uuid(), phone_ = *new_uuid();
};

TEST_F(RemoteCommands, ArgumentsAreDecodedStrictly) {
    // Every message breaks the argument rules: a missing member, a wrong type, an extra member, a
    // null id, a missing key, or an expiresAt that is a string or a fraction.
    for (const char* message : {
             R"({"cmd":"remote_decide","args":{}})",
             R"({"cmd":"remote_decide","args":{"signed":1}})",
             R"({"cmd":"remote_decide","args":{"signed":"a.b.c","extra":true}})",
             R"({"cmd":"remote_revoke","args":{"pair":null}})",
             R"({"cmd":"remote_enroll","args":{"pair":"a","desktop":"b","phone":"c"}})",
             R"({"cmd":"remote_save","args":{}})",
             R"({"cmd":"remote_save","args":{"value":{}}})",
             R"({"cmd":"remote_exchange","args":{"credential":"x"}})",
             R"({"cmd":"remote_notify","args":{"credential":"x","requestId":"y","expiresAt":"1"}})",
             R"({"cmd":"remote_notify","args":{"credential":"x","requestId":"y","expiresAt":1.5}})",
         }) {
        std::optional<Answer> answer;
        // Calls dispatch directly and captures whatever answer it gives before returning; an
        // answer that is present and failed shows the refusal came synchronously from decoding,
        // even for commands that otherwise run in the background.
        dispatch(command_table(), context_, message, [&](Answer a) { answer.emplace(std::move(a)); });
        ASSERT_TRUE(answer) << message << " must be refused while decoding, before running";
        EXPECT_FALSE(*answer) << message;
    }
}

TEST_F(RemoteCommands, EnrollDecideAndRevoke) {
    // Text that is not base64url is refused as a key before anything is stored.
    EXPECT_EQ(refusal(enroll_args("not base64url!")), "Invalid phone key.");
    EXPECT_EQ(call(enroll_args(key())).value(), "null");

    auto client = ok_json(R"({"cmd":"enroll_integration","args":{"name":"Agent"}})");
    // Authenticates the integration's token directly through the broker, so the request below is
    // submitted as that client.
    auto enrolled = broker::authenticate(**app_.store->lock(), client["token"].get<std::string>());
    ASSERT_TRUE(enrolled);
    broker::PermissionInput input{*new_uuid(), ActionKind::ReadFile, "/home/demo/.env", 1};
    auto request = broker::submit_permission(**app_.store->lock(), *enrolled, input, now_ms());
    ASSERT_TRUE(request);

    phone::testing::ClaimsSpec claims;
    claims.pairing_id = pair_;
    claims.request_id = request->id;
    // The digest ties the signed decision to this request's action, not just to its id.
    claims.digest = phone::action_digest(*request);
    // The phone is the issuer and the desktop the audience; times are in seconds, valid from now
    // for 60 s.
    claims.iss = phone_;
    claims.aud = desktop_;
    claims.iat = now_ms() / 1000;
    claims.exp = claims.iat + 60;
    const std::string text = signer_.sign(phone::testing::kHeader, dump(claims.json()));
    auto receipt = ok_json(dump(OJson{{"cmd", "remote_decide"}, {"args", {{"signed", text}}}}));
    // The receipt reports the allow-once choice and names this desktop's id as the computer.
    EXPECT_EQ(receipt["choice"], "allow_once");
    EXPECT_EQ(receipt["computerId"], desktop_);
    // Appending one character breaks the signature, and the refusal is a single fixed sentence.
    EXPECT_EQ(refusal(dump(OJson{{"cmd", "remote_decide"}, {"args", {{"signed", text + "x"}}}})),
              "Phone decision rejected.");

    // Revoking the pairing expires the request the phone had decided, as read back from the
    // broker.
    EXPECT_EQ(call(dump(OJson{{"cmd", "remote_revoke"}, {"args", {{"pair", pair_}}}})).value(), "null");
    auto after = broker::decode_request(**app_.store->lock(), request->id);
    EXPECT_EQ(after->state, broker::RequestState::Expired);
}

TEST_F(RemoteCommands, RemoteTestThroughTheTable) {
    // With no test started, the status is null.
    EXPECT_EQ(call(R"({"cmd":"remote_test_status"})").value(), "null");
    EXPECT_EQ(call(R"({"cmd":"remote_test_start"})").value(), "\"Waiting for your phone decision.\"");
    // A second start is refused while the first test still waits for the phone.
    EXPECT_EQ(refusal(R"({"cmd":"remote_test_start"})"), "Finish the pending test first.");
    EXPECT_EQ(call(R"({"cmd":"remote_test_status"})").value(), "\"Waiting for your phone decision.\"");
}

TEST_F(RemoteCommands, CredentialStoreAndRelayCommands) {
    // Credentials this short are refused before any network call, so these checks need no keyring.
    EXPECT_EQ(call_async(R"({"cmd":"remote_exchange","args":{"credential":"short","envelope":null}})").error(),
              "Invalid relay credential.");
    EXPECT_EQ(
        call_async(R"({"cmd":"remote_notify","args":{"credential":"short","requestId":"x","expiresAt":1}})").error(),
        "Invalid notification request.");
    // The rest needs a private Secret Service keyring; without one the test is skipped, not
    // failed.
    if (!phone::testing::PrivateKeyring::ensure()) GTEST_SKIP() << "no private Secret Service";
    // Save and load round-trip the stored text; saving null removes it, so the next load gives
    // null.
    EXPECT_EQ(call_async(R"({"cmd":"remote_save","args":{"value":"{\"a\":1}"}})").value(), "null");
    EXPECT_EQ(call_async(R"({"cmd":"remote_load"})").value(), R"("{\"a\":1}")");
    EXPECT_EQ(call_async(R"({"cmd":"remote_save","args":{"value":null}})").value(), "null");
    EXPECT_EQ(call_async(R"({"cmd":"remote_load"})").value(), "null");
    // With no grant stored, remote_grant fails with the instructions sentence, checked by its
    // start only.
    EXPECT_TRUE(call_async(R"({"cmd":"remote_grant"})")
                    .error()
                    .starts_with("This installation needs a private relay enrollment grant. A grant is the file that "
                                 "korvane-relay provision makes on your relay: copy it to /"));
}

// Each test runs in its own process, so this one starts with the process state of a fresh start:
// nothing but the stored grant says where the relay is.
TEST_F(RemoteCommands, StoredGrantOriginIsInForceFromTheFirstRelayCall) {
    if (!phone::testing::PrivateKeyring::ensure()) GTEST_SKIP() << "no private Secret Service";
    // A loopback listener standing in for the user's own relay: reaching it is what counts.
    boost::asio::io_context io;
    // Port 0 has the system choose a free loopback port, which is then written into the grant.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    // Non-blocking accepts let the loop check stop every 10 ms instead of hanging inside accept.
    acceptor.non_blocking(true);
    std::atomic<int> connections{0};
    std::atomic<bool> stop{false};
    std::thread listener([&] {
        while (!stop) {
            boost::asio::ip::tcp::socket socket(io);
            boost::system::error_code error;
            acceptor.accept(socket, error);
            if (!error)
                ++connections;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    auto credentials = platform::system_credential_store(phone::kVaultService);
    // Removes any stored state, so only the grant can tell the calls where the relay is.
    ASSERT_TRUE(credentials->remove(phone::kStateAccount));
    // The grant's relayOrigin names the loopback listener; its code and credential are just long
    // enough to pass their length checks.
    const std::string grant = R"({"code":"0123456789abcdef0123456789abcdef","pair":")" + pair_ + R"(","credential":")" +
                              std::string(43, 'A') + R"(","relayOrigin":"https://127.0.0.1:)" + std::to_string(port) +
                              R"("})";
    ASSERT_TRUE(credentials->save(phone::kGrantAccount, grant));

    // 43 characters, unlike "short", passes the argument check, so both calls reach the network.
    const std::string credential = std::string(43, 'B');
    EXPECT_EQ(call_async(R"({"cmd":"remote_exchange","args":{"credential":")" + credential + R"(","envelope":null}})")
                  .error(),
              "Relay exchange unconfirmed.");  // the listener speaks no TLS
    // The notify call must also fail, and the only thing that matters is where it connected.
    EXPECT_EQ(call_async(R"({"cmd":"remote_notify","args":{"credential":")" + credential + R"(","requestId":")" +
                         *new_uuid() + R"(","expiresAt":1}})")
                  .error(),
              "Notification unavailable.");
    stop = true;
    listener.join();
    // Exactly two connections show that both calls went to the grant's origin.
    EXPECT_EQ(connections.load(), 2) << "both calls must go to the grant's relay, not the build default";
    // Removes the grant so the private keyring is left as the test found it.
    ASSERT_TRUE(credentials->remove(phone::kGrantAccount));
}

}  // namespace
