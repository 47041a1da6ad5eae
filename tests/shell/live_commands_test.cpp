// The integration commands and the live snapshot through the dispatcher, on a real database and
// a real integration service on 127.0.0.1.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "broker/lifecycle.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "result_check.hpp"
#include "shell/dispatch_fixture.hpp"

using namespace korvane;
using namespace korvane::shell;
using korvane::shell::testing::Dispatch;

namespace {

// Submits a request as the integration owning `token` would, at `now`.
broker::PermissionRequest submit_as(AppState& app, const std::string& token, ActionKind kind, std::string resource,
                                    std::int64_t now) {
    // Holds the store lock across authenticate and submit so both run on one locked database; on a
    // failed lock or token it records a non-fatal failure and returns a default request, so the
    // caller's state assertion fails instead of the helper aborting.
    auto guard = app.store->lock();
    EXPECT_TRUE(guard);
    if (!guard) return {};
    auto client = broker::authenticate(**guard, token);
    EXPECT_TRUE(client) << client.error();
    if (!client) return {};
    auto submitted = broker::submit_permission(**guard, *client,
                                               broker::PermissionInput{*new_uuid(), kind, std::move(resource), 1}, now);
    EXPECT_TRUE(submitted) << submitted.error();
    return submitted ? *submitted : broker::PermissionRequest{};
}

// A fresh start has neither the monitor nor the integration service running, no observations,
// clients or requests, and no integration allow rules.
TEST_F(Dispatch, LiveSnapshotOfAFreshStartShowsEverythingStopped) {
    Json live = ok_json(R"({"cmd":"get_live_snapshot"})");
    // Members in declaration order (an ordered parse keeps the text's order).
    auto ordered = OJson::parse(*call(R"({"cmd":"get_live_snapshot"})"));
    std::vector<std::string> members;
    for (const auto& [key, value] : ordered.items()) members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"monitor", "broker", "config", "observations", "clients", "requests",
                                                 "allowRuleCount"}));
    EXPECT_EQ(live["monitor"]["running"], false);
    EXPECT_EQ(live["broker"], Json::parse(R"({"running":false,"address":null})"));
    EXPECT_TRUE(live["observations"].empty());
    EXPECT_TRUE(live["clients"].empty());
    EXPECT_TRUE(live["requests"].empty());
    EXPECT_EQ(live["allowRuleCount"], 0);
}

TEST_F(Dispatch, IntegrationServiceSwitchesOnAndOffOnTheRuntime) {
    // call_async answers with the JSON text of the result, so a command with no result gives the
    // literal text null.
    EXPECT_EQ(*call_async(R"({"cmd":"set_integration_service","args":{"enabled":true}})"), "null");
    Json on = ok_json(R"({"cmd":"get_live_snapshot"})");
    EXPECT_EQ(on["broker"]["running"], true);
    // The service binds an ephemeral loopback port, so only the shape of the address is fixed and
    // the port may be any number.
    EXPECT_TRUE(std::regex_match(on["broker"]["address"].get<std::string>(), std::regex(R"(http://127\.0\.0\.1:\d+)")))
        << on["broker"];
    // A second enable is refused with the broker's sentence rather than restarting the running
    // service.
    auto again = call_async(R"({"cmd":"set_integration_service","args":{"enabled":true}})");
    ASSERT_FALSE(again);
    EXPECT_EQ(error_of(again), "Integration service is already running.");
    EXPECT_EQ(*call_async(R"({"cmd":"set_integration_service","args":{"enabled":false}})"), "null");
    // After stopping, the address goes back to null, exactly as on a fresh start.
    EXPECT_EQ(ok_json(R"({"cmd":"get_live_snapshot"})")["broker"], Json::parse(R"({"running":false,"address":null})"));
    // Stopping what is not running is fine.
    EXPECT_EQ(*call_async(R"({"cmd":"set_integration_service","args":{"enabled":false}})"), "null");
}

TEST_F(Dispatch, EnrolmentRevocationAndDecisionsPassTheBrokersSentencesThrough) {
    // Enrolment returns the plain token together with the client record; the token is used here to
    // act as the integration.
    Json enrolled = ok_json(R"({"cmd":"enroll_integration","args":{"name":"Build bot"}})");
    const std::string token = enrolled["token"];
    const std::string client_id = enrolled["client"]["id"];
    // The name clash is found despite a different case, so active names are compared without
    // regard to case.
    EXPECT_EQ(refusal(R"({"cmd":"enroll_integration","args":{"name":"BUILD BOT"}})"),
              "An active integration already uses this name.");
    // An unknown id gets the broker's sentence unchanged.
    EXPECT_EQ(refusal(R"({"cmd":"revoke_integration","args":{"id":"no-such-client"}})"), "Integration not found.");

    // A shell request from the integration waits for the user; it cannot become a lasting rule.
    broker::PermissionRequest request;
    {
        // The request is submitted straight through the broker under the store lock, since no
        // shell command submits on an integration's behalf.
        auto guard = app_.store->lock();
        ASSERT_TRUE(guard);
        auto client = broker::authenticate(**guard, token);
        ASSERT_TRUE(client) << client.error();
        auto submitted = broker::submit_permission(
            **guard, *client, broker::PermissionInput{*new_uuid(), ActionKind::Shell, "command", 0}, now_ms());
        ASSERT_TRUE(submitted) << submitted.error();
        request = *submitted;
    }
    // A shell action from an integration is held for the user, so it starts Pending.
    ASSERT_EQ(request.state, broker::RequestState::Pending);
    auto lasting =
        refusal(R"({"cmd":"decide_permission","args":{"id":")" + request.id + R"(","choice":"ALWAYS_ALLOW"}})");
    // rfind with position 0 checks only that the refusal starts with this text, so the rest of the
    // broker's sentence may change without breaking the test.
    EXPECT_EQ(lasting.rfind("Commands and transfers require per-request approval", 0), 0u) << lasting;
    // The choice values are case-sensitive: lowercase is refused while the arguments are decoded,
    // before the broker sees it.
    EXPECT_EQ(refusal(R"({"cmd":"decide_permission","args":{"id":")" + request.id + R"(","choice":"always_allow"}})"),
              "The arguments of decide_permission could not be read: member \"choice\": \"always_allow\" is not an "
              "allowed value.");
    Json live = ok_json(R"({"cmd":"get_live_snapshot"})");
    ASSERT_EQ(live["requests"].size(), 1u);
    EXPECT_EQ(live["requests"][0]["state"], "pending");
    // The plain token is shown once, at enrolment, and never again.
    EXPECT_EQ(dump(live).find(token), std::string::npos);

    // Allowing once moves the held request from pending to ready.
    EXPECT_EQ(*call(R"({"cmd":"decide_permission","args":{"id":")" + request.id + R"(","choice":"ALLOW_ONCE"}})"),
              "null");
    EXPECT_EQ(ok_json(R"({"cmd":"get_live_snapshot"})")["requests"][0]["state"], "ready");
    // Revoking the client also expires its open request, as the next snapshot shows.
    EXPECT_EQ(*call(R"({"cmd":"revoke_integration","args":{"id":")" + client_id + R"("}})"), "null");
    Json revoked = ok_json(R"({"cmd":"get_live_snapshot"})");
    EXPECT_EQ(revoked["clients"][0]["revoked"], true);
    EXPECT_EQ(revoked["requests"][0]["state"], "expired");
}

TEST_F(Dispatch, IntegrationRuleCountIsSeparateFromTheSimulatorsRules) {
    Json simulated = ok_json(R"({"cmd":"run_simulation"})");
    const std::string id = simulated["events"][0]["id"];
    // An ALWAYS_ALLOW on a simulator event makes a simulator rule, and the decide_event answer
    // counts it.
    Json decided = ok_json(R"({"cmd":"decide_event","args":{"id":")" + id + R"(","choice":"ALWAYS_ALLOW"}})");
    ASSERT_EQ(decided["allowRuleCount"], 1);
    // The live snapshot counts only integration rules, so the simulator's rule does not show here.
    EXPECT_EQ(ok_json(R"({"cmd":"get_live_snapshot"})")["allowRuleCount"], 0);

    // One integration allow rule, made by deciding a held request "ALWAYS_ALLOW".
    Json enrolled = ok_json(R"({"cmd":"enroll_integration","args":{"name":"Reader"}})");
    auto held =
        submit_as(app_, enrolled["token"].get<std::string>(), ActionKind::ReadFile, "/Users/demo/.env", now_ms());
    ASSERT_EQ(held.state, broker::RequestState::Pending);
    EXPECT_EQ(*call(R"({"cmd":"decide_permission","args":{"id":")" + held.id + R"(","choice":"ALWAYS_ALLOW"}})"),
              "null");
    EXPECT_EQ(ok_json(R"({"cmd":"get_live_snapshot"})")["allowRuleCount"], 1);

    EXPECT_EQ(*call(R"({"cmd":"clear_integration_rules"})"), "null");
    Json live = ok_json(R"({"cmd":"get_live_snapshot"})");
    EXPECT_EQ(live["allowRuleCount"], 0);
    // The request was already decided, and clearing the rules expires its grant as well.
    EXPECT_EQ(live["requests"][0]["state"], "expired");  // clearing rules voids open grants
    // The simulator's own snapshot still counts its rule: clear_integration_rules leaves the
    // simulator's rules alone.
    EXPECT_EQ(ok_json(R"({"cmd":"get_snapshot"})")["allowRuleCount"], 1);
}

TEST_F(Dispatch, LiveSnapshotExpiresDueRequestsAndStoppingTheServiceVoidsGrants) {
    Json enrolled = ok_json(R"({"cmd":"enroll_integration","args":{"name":"Reader"}})");
    const std::string token = enrolled["token"];
    // Submitted long enough ago that both lifetimes are over.
    auto due_pending = submit_as(app_, token, ActionKind::ReadFile, "/Users/demo/.env", now_ms() - 120001);
    auto due_ready = submit_as(app_, token, ActionKind::ReadFile, "/Users/demo/readme.md", now_ms() - 120001);
    ASSERT_EQ(due_pending.state, broker::RequestState::Pending);
    // The readme request is granted at once (Ready) while the .env one is held, so both kinds of
    // open grant are covered.
    ASSERT_EQ(due_ready.state, broker::RequestState::Ready);
    // Nothing but taking the snapshot runs between the submissions and this check, so the snapshot
    // itself expires the due requests.
    Json live = ok_json(R"({"cmd":"get_live_snapshot"})");
    ASSERT_EQ(live["requests"].size(), 2u);
    for (const auto& request : live["requests"]) EXPECT_EQ(request["state"], "expired") << request;

    // Switching off a service that is not running still voids every open grant.
    auto pending = submit_as(app_, token, ActionKind::ReadFile, "/Users/demo/.env", now_ms());
    auto ready = submit_as(app_, token, ActionKind::ReadFile, "/Users/demo/readme.md", now_ms());
    ASSERT_EQ(pending.state, broker::RequestState::Pending);
    ASSERT_EQ(ready.state, broker::RequestState::Ready);
    // The service was never started in this test, yet disabling it still runs the expiry.
    EXPECT_EQ(*call_async(R"({"cmd":"set_integration_service","args":{"enabled":false}})"), "null");
    live = ok_json(R"({"cmd":"get_live_snapshot"})");
    // Four requests: the two that expired earlier plus the two fresh ones voided by the
    // switch-off.
    ASSERT_EQ(live["requests"].size(), 4u);
    for (const auto& request : live["requests"]) EXPECT_EQ(request["state"], "expired") << request;
}

// The settings save runs the broker's expiry: a policy change leaves no grant from the old one.
TEST_F(Dispatch, SavingSettingsVoidsOpenGrants) {
    Json enrolled = ok_json(R"({"cmd":"enroll_integration","args":{"name":"Reader"}})");
    const std::string token = enrolled["token"];
    auto pending = submit_as(app_, token, ActionKind::ReadFile, "/Users/demo/.env", now_ms());
    auto ready = submit_as(app_, token, ActionKind::ReadFile, "/Users/demo/readme.md", now_ms());
    ASSERT_EQ(pending.state, broker::RequestState::Pending);
    ASSERT_EQ(ready.state, broker::RequestState::Ready);
    // Only the save's success is checked here; its effect shows in the states of the open requests
    // afterwards.
    ok_json(R"({"cmd":"save_settings","args":{"settings":)" + dump(default_settings().to_json()) + "}}");
    Json live = ok_json(R"({"cmd":"get_live_snapshot"})");
    ASSERT_EQ(live["requests"].size(), 2u);
    for (const auto& request : live["requests"]) EXPECT_EQ(request["state"], "expired") << request;
}

TEST_F(Dispatch, PoisonedStoreLockGivesTheLiveSentence) {
    // Poisoning the store makes every later lock attempt fail.
    app_.store->poison();
    for (const std::string& message : std::vector<std::string>{
             R"({"cmd":"get_live_snapshot"})", R"({"cmd":"enroll_integration","args":{"name":"Bot"}})",
             R"({"cmd":"revoke_integration","args":{"id":"x"}})",
             R"({"cmd":"decide_permission","args":{"id":"x","choice":"BLOCK"}})",
             R"({"cmd":"clear_integration_rules"})"}) {
        // Each synchronous integration command gives the same shell sentence when the lock fails.
        EXPECT_EQ(refusal(message), "Local storage unavailable.") << message;
    }
    for (const char* enabled : {"true", "false"}) {
        auto switched =
            call_async(std::string(R"({"cmd":"set_integration_service","args":{"enabled":)") + enabled + "}}");
        ASSERT_FALSE(switched) << enabled;
        // The asynchronous switch gives the services' shorter sentence, and it does so for
        // disabling too, so even a stop that needs no service still takes the store lock.
        EXPECT_EQ(error_of(switched), "Storage unavailable.") << enabled;
    }
}

}  // namespace
