// Monitoring records, configuration validation and their storage in a real database.
#include "monitor/records.hpp"

#include <gtest/gtest.h>

#include "monitor/monitor_fixture.hpp"
#include "result_check.hpp"
#include "sql/sql.hpp"

namespace korvane::monitor {
namespace {

// Every rejected name yields the same basename sentence. The rejected inputs are duplicates after
// case folding (including non-ASCII letters), a path separator, white space at either end or
// inside (including Unicode white space), C1 control characters, ".", "..", the empty string, ":"
// and "|", and more than 128 characters. "codex.exe" and "codex" count as different names.
TEST(MonitoringConfigValidate, TableOfNames) {
    const std::string basename_sentence = "Use unique executable basenames, such as codex or codex.exe.";
    struct Case {
        std::vector<std::string> names;
        // Each case pairs a name list with the exact error text expected from validate().
        std::string error;  // empty: valid
    };
    const std::vector<Case> cases = {
        {{"Codex", "codex"}, basename_sentence},
        {{"Codex", "cursor"}, ""},
        {{}, ""},
        {{"bin/codex"}, basename_sentence},
        {{" claude"}, basename_sentence},
        {{"claude\u00a0"}, basename_sentence},  // Unicode white space counts
        {{"cla\tude"}, basename_sentence},
        {{"ab\u0085c"}, basename_sentence},  // C1 control
        {{".."}, basename_sentence},
        {{"."}, basename_sentence},
        {{""}, basename_sentence},
        {{"a:b"}, basename_sentence},
        {{"a|b"}, basename_sentence},
        {{std::string(128, 'a')}, ""},
        {{std::string(129, 'a')}, basename_sentence},
        {{"\u00c9DITEUR", "\u00e9diteur"}, basename_sentence},  // case folded beyond ASCII
        {{"codex.exe", "codex"}, ""},
    };
    for (const auto& c : cases) {
        // Labels any failure with the first name. An empty list gets "(empty)" instead, because
        // front() on an empty vector is undefined.
        SCOPED_TRACE(c.names.empty() ? "(empty)" : c.names.front());
        // validate() returns a value-or-error result. Success means has_value() is true; on
        // failure the text is compared as the case expects.
        auto result = MonitoringConfig{c.names}.validate();
        if (c.error.empty())
            EXPECT_TRUE(result.has_value()) << result.error();
        else
            EXPECT_EQ(error_of(result), c.error);
    }
    // The count is checked before any single name.
    std::vector<std::string> many(51, "/");
    // There are 51 names, each an invalid "/", yet the error is the count limit of 50 rather than
    // the basename sentence, so the length of the list is checked before any single name.
    EXPECT_EQ(error_of(MonitoringConfig{many}.validate()), "At most 50 process names are supported.");
}

// Serialized keys follow declaration order with no white space. An empty optional becomes null,
// Risk::Caution becomes "CAUTION", and parsing the dump gives back an Observation equal to the
// original.
TEST(MonitoringRecords, JsonFormsAreCompactOrderedAndStrict) {
    Observation o{"2026-12-16T09:00:00+00:00",
                  "process_seen",
                  "/usr/bin/codex",
                  ProcessIdentity{42, 1700000000, "codex", std::nullopt},
                  Risk::Caution,
                  "x"};
    EXPECT_EQ(
        dump(o.to_json()),
        R"({"timestamp":"2026-12-16T09:00:00+00:00","category":"process_seen","resource":"/usr/bin/codex",)"
        R"("actor":{"pid":42,"startedAt":1700000000,"name":"codex","executable":null},"risk":"CAUTION","explanation":"x"})");
    auto back = from_json_text<Observation>(dump(o.to_json()));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, o);

    // A default-constructed status serializes as supported, not running, with empty lists, zero
    // dropped events and a null lastScan.
    MonitorStatus idle;
    EXPECT_EQ(
        dump(idle.to_json()),
        R"({"supported":true,"running":false,"processes":[],"watchedFolders":[],"errors":[],"droppedEvents":0,"lastScan":null})");

    // Parsing is strict. It refuses an unknown member, a missing agentNames, a non-string name,
    // and a pid of 4294967296, one past the largest 32-bit unsigned value.
    EXPECT_FALSE(from_json_text<MonitoringConfig>(R"({"agentNames":[],"extra":1})").has_value());
    EXPECT_FALSE(from_json_text<MonitoringConfig>(R"({})").has_value());
    EXPECT_FALSE(from_json_text<MonitoringConfig>(R"({"agentNames":[1]})").has_value());
    EXPECT_FALSE(from_json_text<ProcessIdentity>(R"({"pid":4294967296,"startedAt":1,"name":"a","executable":null})")
                     .has_value());
}

using MonitorStorage = MonitorFixture;

TEST_F(MonitorStorage, ConfigurationKeepsCaseAndRefusesBadNames) {
    auto locked = store->lock();
    ASSERT_TRUE(locked.has_value());
    Store& s = **locked;
    // A fresh store already holds a seeded list, returned in the stored order with "Cursor"
    // keeping its capital letter.
    auto seeded = monitoring_config(s);
    ASSERT_TRUE(seeded.has_value()) << seeded.error();
    EXPECT_EQ(seeded->agent_names, (std::vector<std::string>{"claude", "codex", "Cursor", "ollama"}));

    ASSERT_TRUE(save_monitoring_config(s, MonitoringConfig{{"Codex", "cursor"}}).has_value());
    EXPECT_EQ(monitoring_config(s)->agent_names, (std::vector<std::string>{"Codex", "cursor"}));
    EXPECT_EQ(error_of(save_monitoring_config(s, MonitoringConfig{{"Codex", "codex"}})),
              "Use unique executable basenames, such as codex or codex.exe.");
    EXPECT_EQ(monitoring_config(s)->agent_names, (std::vector<std::string>{"Codex", "cursor"}));

    // A stored row with an unknown member, without agentNames or with trailing text is unreadable.
    for (const char* payload : {R"({"agentNames":[],"x":1})", R"({})", R"({"agentNames":[]} x)"}) {
        // Writes row id 1 directly through SQL, so the payload never passes through validation.
        ASSERT_TRUE(s.run("UPDATE monitoring_config SET payload=?1 WHERE id=1", payload).has_value());
        // A malformed stored row surfaces as the generic storage message, not as a parse detail.
        EXPECT_EQ(error_of(monitoring_config(s)), "Local storage operation failed.") << payload;
    }
}

// Two batches of 1000 and 1100 give 2100 rows; trimming keeps the newest 2000. A read returns 300
// rows newest first: /f2099 down to /f1800, since 2099 - 1800 + 1 = 300.
TEST_F(MonitorStorage, BatchesAreTrimmedToTheNewest2000AndReadNewestFirst) {
    auto locked = store->lock();
    ASSERT_TRUE(locked.has_value());
    Store& s = **locked;
    std::vector<Observation> batch;
    batch.reserve(2100);
    for (int i = 0; i < 2100; ++i)
        batch.push_back(Observation{"2026-12-16T09:00:00+00:00", "file_created", "/f" + std::to_string(i), std::nullopt,
                                    Risk::Safe, "e"});
    ASSERT_TRUE(record_observations(s, {batch.begin(), batch.begin() + 1000}).has_value());
    ASSERT_TRUE(record_observations(s, {batch.begin() + 1000, batch.end()}).has_value());
    // An empty batch succeeds and changes nothing; the count below stays 2000.
    ASSERT_TRUE(record_observations(s, {}).has_value());

    auto count = s.prepare("SELECT count(*) FROM observations");
    ASSERT_TRUE(count.has_value());
    ASSERT_TRUE(count->step().has_value());
    EXPECT_EQ(count->column_int64(0), 2000);

    auto newest = observations(s);
    ASSERT_TRUE(newest.has_value()) << newest.error();
    ASSERT_EQ(newest->size(), 300u);
    EXPECT_EQ(newest->front().resource, "/f2099");
    EXPECT_EQ(newest->back().resource, "/f1800");

    // One corrupt payload fails the whole read.
    ASSERT_TRUE(s.exec("UPDATE observations SET payload='{' WHERE id=(SELECT max(id) FROM observations)").has_value());
    EXPECT_EQ(error_of(observations(s)), "Local storage operation failed.");
}

// Inside a batch, the insert of "/bad" is aborted by a temporary trigger. The empty read
// afterwards shows that "/a" and "/b", inserted before it, were not kept either, so the batch is
// all or nothing.
TEST_F(MonitorStorage, AFailedBatchLeavesNothingBehind) {
    auto locked = store->lock();
    ASSERT_TRUE(locked.has_value());
    Store& s = **locked;
    // A trigger that refuses the third row makes the whole batch fail.
    ASSERT_TRUE(s.exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON observations "
                       "WHEN NEW.payload LIKE '%\"/bad\"%' BEGIN SELECT RAISE(ABORT, 'no'); END")
                    .has_value());
    std::vector<Observation> batch;
    for (const char* path : {"/a", "/b", "/bad"})
        batch.push_back(Observation{"2026-12-16T09:00:00+00:00", "file_created", path, std::nullopt, Risk::Safe, "e"});
    EXPECT_EQ(error_of(record_observations(s, batch)), "Local storage operation failed.");
    EXPECT_TRUE(observations(s)->empty());
}

}  // namespace
}  // namespace korvane::monitor
