// The monitoring commands through the dispatcher: the real monitor switched on and off from the
// blocking pool, and candidate names refused while it runs or when malformed.
#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "monitor/records.hpp"
#include "result_check.hpp"
#include "shell/dispatch_fixture.hpp"

using namespace korvane;
using namespace korvane::shell;
using korvane::shell::testing::Dispatch;

namespace {

TEST_F(Dispatch, SetMonitoringStartsAndStopsTheMonitorOffTheMainThread) {
    // Stopping an idle monitor is not an error.
    EXPECT_EQ(*call_async(R"({"cmd":"set_monitoring","args":{"enabled":false}})"), "null");  // idle: fine
    // Names may be saved while the monitor is stopped; this is the list the monitor then starts
    // with.
    EXPECT_EQ(*call(R"({"cmd":"save_monitoring_config","args":{"config":{"agentNames":["helper-bot"]}}})"), "null");
    EXPECT_EQ(*call_async(R"({"cmd":"set_monitoring","args":{"enabled":true}})"), "null");
    // Both the monitor object and the snapshot built from it must agree that it runs.
    EXPECT_TRUE(live_.monitor.status().running);
    EXPECT_EQ(ok_json(R"({"cmd":"get_live_snapshot"})")["monitor"]["running"], true);
    auto again = call_async(R"({"cmd":"set_monitoring","args":{"enabled":true}})");
    ASSERT_FALSE(again);
    EXPECT_EQ(error_of(again), "Monitoring is already running.");

    // Names cannot change under a running monitor.
    EXPECT_EQ(refusal(R"({"cmd":"save_monitoring_config","args":{"config":{"agentNames":["agent.exe"]}}})"),
              "Stop monitoring before editing process names.");
    // The refused edit leaves the stored names as they were.
    EXPECT_EQ(ok_json(R"({"cmd":"get_live_snapshot"})")["config"], Json::parse(R"({"agentNames":["helper-bot"]})"));

    EXPECT_EQ(*call_async(R"({"cmd":"set_monitoring","args":{"enabled":false}})"), "null");
    EXPECT_FALSE(live_.monitor.status().running);
    // Arguments are decoded strictly: an integer in place of a boolean is refused before any
    // handler runs.
    EXPECT_EQ(refusal(R"({"cmd":"set_monitoring","args":{"enabled":1}})"),
              "The arguments of set_monitoring could not be read: member \"enabled\": expected a boolean but found an "
              "integer.");
}

TEST_F(Dispatch, SaveMonitoringConfigDecodesStrictlyAndPassesValidationThrough) {
    EXPECT_EQ(*call(R"({"cmd":"save_monitoring_config","args":{"config":{"agentNames":["agent.exe"]}}})"), "null");
    const Json saved = ok_json(R"({"cmd":"get_live_snapshot"})")["config"];
    EXPECT_EQ(saved, Json::parse(R"({"agentNames":["agent.exe"]})"));
    // The six configurations cover an extra member, a missing list, a string in place of a list, a
    // non-string element, an array and null; each must fail at decoding with the shared prefix.
    for (const std::string config : {R"({"agentNames":["a"],"extra":1})", R"({})", R"({"agentNames":"a"})",
                                     R"({"agentNames":["a",7]})", R"([])", "null"}) {
        auto refused = refusal(R"({"cmd":"save_monitoring_config","args":{"config":)" + config + "}}");
        EXPECT_EQ(refused.rfind("The arguments of save_monitoring_config could not be read: ", 0), 0u) << refused;
    }
    // A well-formed list that breaks a rule gets the validation sentence unchanged.
    monitor::MonitoringConfig bad{{"agent.exe", "AGENT.EXE"}};
    auto rule = bad.validate();
    ASSERT_FALSE(rule);
    // The dispatcher must pass the validation sentence through unchanged, not wrap it in a prefix.
    EXPECT_EQ(refusal(R"({"cmd":"save_monitoring_config","args":{"config":)" + dump(bad.to_json()) + "}}"),
              rule.error());
    EXPECT_EQ(ok_json(R"({"cmd":"get_live_snapshot"})")["config"], saved) << "refused configurations are not stored";
    // From here on, every store lock fails.
    app_.store->poison();
    EXPECT_EQ(refusal(R"({"cmd":"save_monitoring_config","args":{"config":{"agentNames":["agent.exe"]}}})"),
              "Local storage unavailable.");
    // Starting reads the settings under the store lock: the services' sentence.
    auto start = call_async(R"({"cmd":"set_monitoring","args":{"enabled":true}})");
    ASSERT_FALSE(start);
    // The start path reports the services' sentence, not the shell's "Local storage unavailable.".
    EXPECT_EQ(error_of(start), "Storage unavailable.");
}

}  // namespace
