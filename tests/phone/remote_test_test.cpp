// The remote approval test end to end on a real database file: the phone's signed decision
// reaches the test's request through accept_phone_decision, status polls finish the test.
#include "phone/remote_test.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "phone/phone_fixture.hpp"

using namespace korvane;
using namespace korvane::phone;

namespace {

// Fixture that drives one RemoteTestState through the remote-test calls against the shared store
// from PhoneStoreTest; each test gets a fresh state_, so no test inherits another's pending probe.
class RemoteTest : public korvane::phone::testing::PhoneStoreTest {
protected:
    // Passes dir_ as a successful Result for the fixture directory; now defaults to kNow, so only
    // the expiry test needs to pass a later time.
    Result<std::string> start(std::int64_t now = kNow) {
        return remote_test_start(state_, *shared_, Result<std::filesystem::path>(dir_), now);
    }
    // The outer Result carries failures; an empty optional means no test has been started yet.
    Result<std::optional<std::string>> status(std::int64_t now = kNow) {
        return remote_test_status(state_, *shared_, now);
    }
    // Call only after a successful start: the double dereference assumes the lock succeeds and
    // that a probe is held.
    const Probe& probe() { return **state_.lock().value(); }
    // The phone answers the test's request.
    void phone_decides(const std::string& choice) {
        // The decision is built from the broker request that the probe created, so the signed
        // claims answer that exact request.
        auto request = broker::decode_request(store(), probe().request_id);
        ASSERT_TRUE(request);
        auto receipt = accept_phone_decision(store(), signed_text(claims(*request, choice)), kNow);
        ASSERT_TRUE(receipt) << receipt.error();
    }
    // Counts entries in dir_ whose names begin with "phone-test-" (rfind at position 0 is a prefix
    // test); the tests expect 0 once a test has finished.
    int phone_test_dirs() {
        int n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir_))
            n += entry.path().filename().string().rfind("phone-test-", 0) == 0;
        return n;
    }
    // True only when the revoked column reads exactly 1.
    bool client_revoked(const std::string& id) {
        return scalar("SELECT revoked FROM integration_clients WHERE id='" + id + "'") == 1;
    }

    RemoteTestState state_;
};

TEST_F(RemoteTest, AllowOnceReadsTheFixtureAfterConsumingTheGrant) {
    // Before any start, status succeeds with an empty optional.
    EXPECT_FALSE(status()->has_value());  // before any start
    ASSERT_EQ(start().value(), kTestWaiting);
    // A second start while one is pending is refused, and the first test stays pending.
    EXPECT_EQ(start().error(), "Finish the pending test first.");
    const auto fixture = probe().fixture_path;
    EXPECT_EQ(fixture.filename(), ".env");
    EXPECT_EQ(std::filesystem::file_size(fixture), 36u);
    EXPECT_EQ(status()->value(), kTestWaiting);  // still pending

    phone_decides("allow_once");
    // Ids are captured before the poll that completes the test and are checked after it.
    const auto client = probe().client_id, request = probe().request_id;
    // The first poll after allow_once reads the fixture, which consumes the request, revokes the
    // test's client and removes its directory.
    EXPECT_EQ(status()->value(), kTestAllowed);
    EXPECT_EQ(state_of(request), broker::RequestState::Consumed);
    EXPECT_TRUE(client_revoked(client));
    EXPECT_EQ(phone_test_dirs(), 0);
    EXPECT_EQ(status()->value(), kTestAllowed);  // a finished test keeps its status
    EXPECT_EQ(start().value(), kTestWaiting);    // and a new one may start
}

TEST_F(RemoteTest, BlockEndsWithoutReading) {
    ASSERT_TRUE(start());
    phone_decides("block");
    EXPECT_EQ(status()->value(), kTestBlocked);
    EXPECT_EQ(phone_test_dirs(), 0);
    EXPECT_TRUE(client_revoked(probe().client_id));
}

TEST_F(RemoteTest, NoDecisionWithinTwoMinutesExpires) {
    ASSERT_TRUE(start());
    // Boundary check: 119999 after start is still waiting, and exactly 120000 after start is
    // already expired.
    EXPECT_EQ(status(kNow + 119999)->value(), kTestWaiting);
    EXPECT_EQ(status(kNow + 120000)->value(), kTestExpired);
    EXPECT_EQ(phone_test_dirs(), 0);
}

TEST_F(RemoteTest, FixtureChangedInPlaceIsUnconfirmed) {
    ASSERT_TRUE(start());
    {
        // Opened in|out without truncation: the 35 bytes written overwrite the start of the
        // 36-byte fixture, so the size stays the same but the content differs.
        std::fstream f(probe().fixture_path, std::ios::in | std::ios::out | std::ios::binary);
        f << "OTHER_VARIABLE=changed-in-place-xx\n";
    }
    phone_decides("allow_once");
    EXPECT_EQ(status()->value(), kTestChanged);
}

TEST_F(RemoteTest, AReadFailureEndsTheTestSoANewOneCanStart) {
    ASSERT_TRUE(start());
    {
        std::ofstream f(probe().fixture_path, std::ios::binary | std::ios::trunc);
        f << "\xff\xfe not text";
    }
    phone_decides("allow_once");
    const auto client = probe().client_id;
    // The poll that hits the read failure returns the error once; the next poll reports
    // kTestChanged, and cleanup has still happened.
    EXPECT_EQ(status().error(), "Test read failed.");
    EXPECT_EQ(status()->value(), kTestChanged);
    EXPECT_TRUE(client_revoked(client));
    EXPECT_EQ(phone_test_dirs(), 0);
    EXPECT_EQ(start().value(), kTestWaiting);
}

// Enrolls clients numbered 1 to kMaxActiveClients - 1, after which start is refused with the
// broker's own message.
TEST_F(RemoteTest, StartFailuresLeaveNoProbeAndNoFixture) {
    // The broker's own refusal (integration capacity) comes back unchanged.
    for (std::int64_t i = 1; i < broker::kMaxActiveClients; ++i) enrolled("Agent " + std::to_string(i));
    auto refused = start();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error(), kTestWaiting);
    EXPECT_FALSE(status()->has_value());
    EXPECT_EQ(phone_test_dirs(), 0);

    // A failed home path yields "Storage unavailable."; a directory that does not exist yields
    // "Could not create test fixture.".
    EXPECT_EQ(remote_test_start(state_, *shared_, Result<std::filesystem::path>(fail("no home")), kNow).error(),
              "Storage unavailable.");
    EXPECT_EQ(remote_test_start(state_, *shared_, Result<std::filesystem::path>(dir_ / "missing"), kNow).error(),
              "Could not create test fixture.");
}

}  // namespace
