// Migrating hand-written files from earlier versions: every stored row survives, the later tables
// appear, and what the current code reads back from the old rows is what the user had.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>

#include "practice/store_operations.hpp"
#include "result_check.hpp"
#include "store/fixture.hpp"
#include "store/store.hpp"

using namespace korvane;
using korvane::testing::RawDb;
using korvane::testing::read_bytes;

namespace {

// Every row of every table, each row as its columns' SQL literals.
std::map<std::string, std::vector<std::string>> contents(RawDb& raw) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& table : raw.tables()) {
        sqlite3_stmt* stmt = nullptr;
        const std::string sql = "SELECT * FROM " + table + " ORDER BY rowid";
        if (sqlite3_prepare_v2(raw.handle(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(raw.handle());
            continue;
        }
        auto& rows = out[table];
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const unsigned char* text = sqlite3_column_text(stmt, i);
                if (i > 0) row += '|';
                row += text ? reinterpret_cast<const char*>(text) : "NULL";
            }
            rows.push_back(row);
        }
        sqlite3_finalize(stmt);
    }
    return out;
}

class Migration : public korvane::testing::TempDirTest {
protected:
    // Writes the fixture into a new database file; returns its rows as the old version left them.
    std::map<std::string, std::vector<std::string>> load(const std::string& fixture) {
        const auto text = read_bytes(std::string(KORVANE_SOURCE_DIR) + "/tests/store/fixtures/" + fixture);
        EXPECT_FALSE(text.empty()) << fixture;
        RawDb raw(file());
        raw.must(text);
        return contents(raw);
    }
};

const std::vector<std::string> kCurrentTables{
    "allow_rules",         "decisions",         "events",       "integration_allow_rules",
    "integration_clients", "monitoring_config", "observations", "permission_requests",
    "phone_pairings",      "phone_receipts",    "settings"};

TEST_F(Migration, HandWrittenOldFilesKeepEveryRowAndReachTheCurrentVersion) {
    struct Case {
        std::string fixture;
        int version;
        std::string agent_names;  // the monitoring configuration after the migration
    };
    const Case cases[] = {
        {"version1.sql", 1, R"({"agentNames":["claude","codex","Cursor","ollama"]})"},
        {"version2.sql", 2, R"({"agentNames":["my-agent"]})"},  // the user's own list is kept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        std::filesystem::remove(file());
        const auto before = load(c.fixture);
        {
            RawDb raw(file());
            ASSERT_EQ(raw.version(), c.version);
        }
        auto store = Store::open(file());
        ASSERT_TRUE(store) << error_of(store);

        RawDb raw(file());
        EXPECT_EQ(raw.version(), 3);
        EXPECT_EQ(raw.tables(), kCurrentTables);
        const auto after = contents(raw);
        for (const auto& [table, rows] : before) {
            if (table == "monitoring_config") continue;
            EXPECT_EQ(after.at(table), rows) << table;
        }
        EXPECT_EQ(raw.one("SELECT payload FROM monitoring_config"), c.agent_names);
        EXPECT_EQ(raw.count("phone_pairings"), 0);
    }
}

// The practice snapshot of a migrated store, read back as a value.
Result<Snapshot> snapshot_of(Store& store) {
    auto stored = practice::snapshot(store);
    if (!stored) return stored.failure();
    return practice::snapshot_value(std::move(*stored));
}

TEST_F(Migration, RowsOfVersionOneReadBackThroughTheCurrentCode) {
    load("version1.sql");
    auto store = Store::open(file());
    ASSERT_TRUE(store) << error_of(store);
    auto view = snapshot_of(*store);
    ASSERT_TRUE(view) << error_of(view);
    EXPECT_EQ(view->settings.protected_folders, std::vector<std::string>{"/home/ana/Taxes"});
    EXPECT_EQ(view->settings.protection_level, ProtectionLevel::Strict);
    ASSERT_EQ(view->events.size(), 2u);
    EXPECT_EQ(view->events[0].attempt.agent, "Helper.exe");  // newest first
    EXPECT_EQ(view->events[0].user_choice, Choice::AlwaysAllow);
    EXPECT_EQ(view->events[1].assessment.risk, Risk::Critical);
    EXPECT_EQ(view->allow_rule_count, 1u);
}

TEST_F(Migration, RowsOfVersionTwoReadBackThroughTheCurrentCode) {
    load("version2.sql");
    auto store = Store::open(file());
    ASSERT_TRUE(store) << error_of(store);
    auto view = snapshot_of(*store);
    ASSERT_TRUE(view) << error_of(view);
    EXPECT_EQ(view->settings.blocked_applications, std::vector<std::string>{"Cleaner.exe"});
    EXPECT_TRUE(view->events.empty());
    // Opening expires nothing by itself: that is the start-up's job.
    RawDb raw(file());
    EXPECT_EQ(raw.column("SELECT state FROM permission_requests ORDER BY created_at"),
              (std::vector<std::string>{"pending", "consumed"}));
}

}  // namespace
