// Opening and migrating real database files, the schema's constraints, the start-up expiry and
// the SQL wrappers.
#include "store/store.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "policy/records.hpp"
#include "result_check.hpp"
#include "sql/sql.hpp"
#include "store/fixture.hpp"

using namespace korvane;
using korvane::testing::RawDb;
using korvane::testing::read_bytes;

namespace {

// The expected table names at each schema version, sorted by name as RawDb::tables() returns them.
const std::vector<std::string> kVersion1Tables{"allow_rules", "decisions", "events", "settings"};
const std::vector<std::string> kVersion2Tables{"allow_rules",
                                               "decisions",
                                               "events",
                                               "integration_allow_rules",
                                               "integration_clients",
                                               "monitoring_config",
                                               "observations",
                                               "permission_requests",
                                               "settings"};
const std::vector<std::string> kVersion3Tables{
    "allow_rules",         "decisions",         "events",       "integration_allow_rules",
    "integration_clients", "monitoring_config", "observations", "permission_requests",
    "phone_pairings",      "phone_receipts",    "settings"};
// The exact seeded settings text; FreshFileIsMigratedAndSeeded checks it against
// default_settings(), so changing the defaults means changing this too.
const std::string kDefaultSettings =
    R"({"protectedFolders":["C:\\Users\\Demo\\Documents\\Finance","C:\\Users\\Demo\\Documents\\Personal"],)"
    R"("trustedApplications":[],"blockedApplications":[],"protectionLevel":"balanced"})";
const std::string kAgentNames = R"({"agentNames":["claude","codex","Cursor","ollama"]})";
// The prefix for failures whose cause is SQLite's own message.
const std::string kDbFailed = "Local database operation failed: ";

class StoreOpen : public korvane::testing::TempDirTest {
protected:
    // Opens the file and expects a failure whose message begins with `prefix`.
    std::string open_fails() {
        // Returns the error text, or an empty string after a recorded failure when the open
        // unexpectedly succeeds.
        auto store = Store::open(file());
        EXPECT_FALSE(store);
        return store ? std::string() : store.error();
    }
    // Leaves the file at `version` by blocking the next step with a table of the same name.
    void stop_at(int version) {
        // Creating a table that a migration step also creates makes that step's CREATE TABLE fail;
        // blocking integration_clients stops the file at version 1, and blocking phone_pairings
        // stops it at version 2.
        const char* blocker = version == 1 ? "integration_clients" : "phone_pairings";
        {
            RawDb raw(file());
            raw.must(std::string("CREATE TABLE ") + blocker + "(x)");
        }
        // The refusal carries the database prefix and SQLite's cause, which names the blocking
        // table.
        std::string error = open_fails();
        EXPECT_EQ(error.rfind(kDbFailed, 0), 0u) << error;
        EXPECT_NE(error.find(blocker), std::string::npos) << error;
        RawDb raw(file());
        // user_version records how many steps committed before the failing one.
        EXPECT_EQ(raw.version(), version);
    }
};

TEST_F(StoreOpen, FreshFileIsMigratedAndSeeded) {
    auto store = Store::open(file());
    ASSERT_TRUE(store) << store.error();
    // The reported path is the canonical one, not the text passed to open.
    EXPECT_EQ(store->database_path(), std::filesystem::canonical(file()).string());

    RawDb raw(file());
    EXPECT_EQ(raw.version(), 3);
    EXPECT_EQ(raw.tables(), kVersion3Tables);
    // The store leaves the file in write-ahead log mode.
    EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
    // Seeding writes exactly one settings row, with id 1.
    EXPECT_EQ(raw.column("SELECT id || ' ' || payload FROM settings"),
              std::vector<std::string>{"1 " + kDefaultSettings});
    EXPECT_EQ(raw.one("SELECT payload FROM settings"), dump(default_settings().to_json()));
    EXPECT_EQ(raw.column("SELECT id || ' ' || payload FROM monitoring_config"),
              std::vector<std::string>{"1 " + kAgentNames});
    // Automatic indexes have NULL sql, so only the indexes the schema declares are listed.
    EXPECT_EQ(raw.column("SELECT name FROM sqlite_schema WHERE type='index' AND sql IS NOT NULL ORDER BY name"),
              (std::vector<std::string>{"events_timestamp", "permission_requests_expiry", "permission_requests_time"}));
}

// The schema is what every existing database holds, statement text for statement text: its
// tables' owners keep their parts apart, and a fresh file must not tell which release made it.
TEST_F(StoreOpen, FreshSchemaIsByteForByteTheStoredOne) {
    ASSERT_TRUE(Store::open(file()));
    RawDb raw(file());
    std::string schema;
    // Every schema object in creation order, with its exact SQL text, is compared with the fixture
    // file; any change to a statement's text needs that file updated.
    for (const auto& row : raw.column("SELECT type||'|'||name||'|'||tbl_name||'|'||ifnull(sql,'') FROM sqlite_schema "
                                      "ORDER BY rowid"))
        schema += row + "\n";
    EXPECT_EQ(schema,
              korvane::testing::read_bytes(std::string(KORVANE_SOURCE_DIR) + "/tests/store/fixtures/schema.txt"));
}

TEST_F(StoreOpen, EachStepCommitsOnItsOwnAndAFailedStepResumesOnTheNextOpen) {
    // A new file whose step 3 cannot run keeps steps 1 and 2, seeded rows included.
    stop_at(2);
    {
        RawDb raw(file());
        // phone_pairings is listed here only because the blocker created it; the settings and
        // monitoring rows show that steps 1 and 2 kept their seeding.
        EXPECT_EQ(raw.tables(),
                  (std::vector<std::string>{"allow_rules", "decisions", "events", "integration_allow_rules",
                                            "integration_clients", "monitoring_config", "observations",
                                            "permission_requests", "phone_pairings", "settings"}));
        EXPECT_EQ(raw.one("SELECT payload FROM settings"), kDefaultSettings);
        EXPECT_EQ(raw.one("SELECT payload FROM monitoring_config"), kAgentNames);
        // Dropping the blocker lets the next open run step 3 again.
        raw.must("DROP TABLE phone_pairings");
    }
    auto store = Store::open(file());
    ASSERT_TRUE(store) << store.error();
    RawDb raw(file());
    EXPECT_EQ(raw.version(), 3);
    EXPECT_EQ(raw.tables(), kVersion3Tables);
    // The recreated table carries step 3's definition with its signing-key length check, so it is
    // not the one-column blocker.
    EXPECT_EQ(
        raw.one("SELECT sql FROM sqlite_schema WHERE name='phone_pairings'").find("CHECK(length(signing_key)=65)") !=
            std::string::npos,
        true);
}

TEST_F(StoreOpen, VersionOneFileKeepsItsRowsAndGainsTheLaterTables) {
    stop_at(1);
    const std::string custom = R"({"protectedFolders":[],"trustedApplications":["a"],"blockedApplications":[],)"
                               R"("protectionLevel":"strict"})";
    {
        RawDb raw(file());
        EXPECT_EQ(raw.tables(),
                  (std::vector<std::string>{"allow_rules", "decisions", "events", "integration_clients", "settings"}));
        raw.must("DROP TABLE integration_clients");
        // Custom settings show the later steps do not reseed or overwrite an existing settings
        // row.
        raw.must("UPDATE settings SET payload='" + custom + "'");
        raw.must("INSERT INTO events VALUES('e1','2026-01-01T00:00:00+00:00','{\"kept\":true}')");
        // A row in each version 1 table checks that the later steps keep existing data.
        raw.must("INSERT INTO allow_rules VALUES('a','\"read_file\"','c:\\x')");
    }
    auto store = Store::open(file());
    ASSERT_TRUE(store) << store.error();
    RawDb raw(file());
    EXPECT_EQ(raw.version(), 3);
    EXPECT_EQ(raw.tables(), kVersion3Tables);
    EXPECT_EQ(raw.one("SELECT payload FROM settings"), custom);
    EXPECT_EQ(raw.one("SELECT id || timestamp || payload FROM events"), "e12026-01-01T00:00:00+00:00{\"kept\":true}");
    EXPECT_EQ(raw.count("allow_rules"), 1);
    // monitoring_config is created and seeded by a later step, so even an old file gains the
    // default agent names.
    EXPECT_EQ(raw.one("SELECT payload FROM monitoring_config"), kAgentNames);
}

TEST_F(StoreOpen, CurrentFileIsOpenedWithoutAnyChange) {
    { ASSERT_TRUE(Store::open(file())); }
    {
        RawDb raw(file());
        // A changed row makes the file differ from a fresh seed, so any reseeding on reopen would
        // change its bytes.
        raw.must("UPDATE monitoring_config SET payload='{\"agentNames\":[]}'");
    }
    // The whole file is compared byte for byte, header included.
    const std::string before = read_bytes(file());
    {
        auto store = Store::open(file());
        ASSERT_TRUE(store) << store.error();
    }
    EXPECT_EQ(read_bytes(file()), before);
}

TEST_F(StoreOpen, NewerFileIsRefusedAndLeftUntouched) {
    // Both a file in write-ahead mode (as written by this application) and one still in the
    // rollback-journal mode: neither may change, not even its header.
    for (bool wal : {true, false}) {
        std::filesystem::remove(file());
        {
            RawDb raw(file());
            if (wal) raw.must("PRAGMA journal_mode=WAL");
            // user_version 4 is above the version 3 this store migrates to.
            raw.must("CREATE TABLE future(x); INSERT INTO future VALUES(1); PRAGMA user_version=4;");
        }
        const std::string before = read_bytes(file());
        EXPECT_EQ(open_fails(), "This database was created by a newer version. Upgrade the application.");
        EXPECT_EQ(read_bytes(file()), before) << (wal ? "wal" : "rollback journal");
        // No write-ahead file appears, so the refusal happens before the journal mode is set.
        EXPECT_FALSE(std::filesystem::exists(file().string() + "-wal"));
    }
}

TEST_F(StoreOpen, UnreadableFilesFailWithTheDatabaseSentence) {
    {
        std::ofstream out(file(), std::ios::binary);
        // 4096 bytes without a SQLite header make SQLite report the file as not a database.
        out << std::string(4096, 'x');
    }
    EXPECT_EQ(open_fails(), kDbFailed + "file is not a database");

    // Missing parent folders are not created, so the open fails with SQLite's cause.
    auto missing_dir = Store::open(dir_ / "no" / "such" / "protection.db");
    ASSERT_FALSE(missing_dir);
    EXPECT_EQ(error_of(missing_dir), kDbFailed + "unable to open database file");
}

TEST_F(StoreOpen, ConstraintsAndForeignKeysAreEnforced) {
    auto store = Store::open(file());
    ASSERT_TRUE(store) << store.error();
    sqlite3* db = korvane::testing::StoreAccess::handle(*store);
    struct Case {
        const char* sql;
        const char* cause;
    };
    // Each statement breaks one rule: a decision for a missing event, a second settings row, a
    // second monitoring row, a request for an unknown client, a one-byte signing key, and a value
    // of 2 where integration_clients does not accept it.
    const Case refused[] = {
        {"INSERT INTO decisions(event_id,timestamp,choice) VALUES('missing','t','\"BLOCK\"')", "FOREIGN KEY"},
        {"INSERT INTO settings(id,payload) VALUES(2,'{}')", "CHECK"},
        {"INSERT INTO monitoring_config(id,payload) VALUES(2,'{}')", "CHECK"},
        {"INSERT INTO permission_requests VALUES('r','nobody','k','f','t',0,'pending','{}',NULL)", "FOREIGN KEY"},
        {"INSERT INTO phone_pairings(id,desktop_id,phone_id,signing_key) VALUES('p','d','f',x'04')", "CHECK"},
        {"INSERT INTO integration_clients VALUES('c','n','h','t',2)", "CHECK"},
    };
    for (const auto& c : refused) {
        // The store's own connection is used because a RawDb connection keeps SQLite's default of
        // foreign keys off.
        auto result = sql::run(db, c.sql);
        ASSERT_FALSE(result) << c.sql;
        EXPECT_NE(error_of(result).find(c.cause), std::string::npos) << c.sql << ": " << error_of(result);
    }
}

TEST_F(StoreOpen, DatabaseWithoutAFileHasNoPath) {
    auto memory = Store::open(":memory:");
    ASSERT_TRUE(memory) << memory.error();
    // An in-memory database has no file, so the path is nullopt.
    EXPECT_EQ(memory->database_path(), std::nullopt);
}

TEST_F(StoreOpen, SharedHandleWrapsTheMovedStore) {
    auto opened = Store::open(file());
    ASSERT_TRUE(opened);
    SharedStore shared = std::make_shared<Guarded<Store>>(std::move(*opened));
    // The moved-from store's handle is null, so its destructor has no connection to close.
    EXPECT_EQ(korvane::testing::StoreAccess::handle(*opened), nullptr);
    auto guard = shared->lock();
    ASSERT_TRUE(guard);
    auto settings = (*guard)->prepare("SELECT payload FROM settings");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->scalar_text().value(), kDefaultSettings);
}

class Sql : public korvane::testing::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        auto opened = Store::open(file());
        ASSERT_TRUE(opened) << opened.error();
        store_.emplace(std::move(*opened));
        // t's columns have no declared type, so they store whatever type is bound.
        ASSERT_TRUE(db().exec("CREATE TABLE t(a, b)"));
    }
    Store& db() { return *store_; }
    std::optional<Store> store_;
};

TEST_F(Sql, StatementsBindReadAndReuse) {
    auto insert = db().prepare("INSERT INTO t(a,b) VALUES(?1,?2)");
    ASSERT_TRUE(insert) << insert.error();
    const std::vector<std::uint8_t> blob{0, 1, 255};
    // bind_all binds its arguments in order to ?1, ?2; reset() rewinds the statement before the
    // next run.
    ASSERT_TRUE(insert->bind_all("text", std::int64_t{-7}).run());
    insert->reset();
    // A blob keeps every byte, including 0 and 255, and nullopt binds NULL.
    ASSERT_TRUE(insert->bind_all(blob, std::nullopt).run());
    insert->reset();
    ASSERT_TRUE(insert->bind_all(std::string(), std::optional<std::string>("x")).run());
    // changes() is the row count of the last run alone: 1.
    EXPECT_EQ(insert->changes(), 1);

    auto select = db().prepare("SELECT a, b FROM t ORDER BY rowid");
    ASSERT_TRUE(select);
    ASSERT_TRUE(select->step().value());
    EXPECT_EQ(select->column_text(0), "text");
    EXPECT_EQ(select->column_int64(1), -7);
    ASSERT_TRUE(select->step().value());
    EXPECT_EQ(select->column_blob(0), blob);
    EXPECT_TRUE(select->is_null(1));
    EXPECT_EQ(select->column_optional_int64(1), std::nullopt);
    ASSERT_TRUE(select->step().value());
    EXPECT_FALSE(select->is_null(0));  // an empty text is not NULL
    EXPECT_EQ(select->column_optional_text(0), "");
    EXPECT_EQ(select->column_optional_text(1), "x");
    EXPECT_FALSE(select->step().value());
}

TEST_F(Sql, FailuresCarrySqliteCauses) {
    // A syntax error fails at prepare, with SQLite's message in the error text.
    auto bad = db().prepare("SELEC 1");
    ASSERT_FALSE(bad);
    EXPECT_NE(error_of(bad).find("syntax error"), std::string::npos) << error_of(bad);

    // A text holding more than one statement is refused rather than running only its first
    // statement.
    EXPECT_FALSE(db().prepare("SELECT 1; SELECT 2"));

    auto out_of_range = db().prepare("SELECT ?1");
    ASSERT_TRUE(out_of_range);
    auto step = out_of_range->bind(2, "x").step();  // a bind failure surfaces at the step
    ASSERT_FALSE(step);
    EXPECT_EQ(error_of(step), "column index out of range");

    auto none = db().prepare("SELECT a FROM t");
    ASSERT_TRUE(none);
    // scalar_text on a query with no rows is a failure, not an empty value.
    EXPECT_FALSE(none->scalar_text());

    // with_prefix prepends to a failure's text, with_message replaces it, and a success passes
    // through unchanged.
    EXPECT_EQ(error_of(sql::with_prefix(Result<int>(fail("boom")), "Failed: ")), "Failed: boom");
    EXPECT_EQ(error_of(sql::with_message(Result<int>(fail("boom")), "Fixed.")), "Fixed.");
    EXPECT_EQ(*sql::with_message(Result<int>(3), "Fixed."), 3);
}

TEST_F(Sql, TransactionsRollBackUnlessCommitted) {
    {
        // This transaction is dropped without a commit, so its insert of 1 is rolled back.
        auto tx = db().begin();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(sql::run(korvane::testing::StoreAccess::handle(db()), "INSERT INTO t VALUES(1,1)"));
    }
    {
        auto tx = db().begin(sql::Transaction::Mode::Immediate);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(sql::run(korvane::testing::StoreAccess::handle(db()), "INSERT INTO t VALUES(2,2)"));
        // Ownership moves with the transaction, so the moved one commits and the emptied original
        // does nothing when it goes.
        auto moved = std::move(*tx);
        ASSERT_TRUE(moved.commit());
    }
    auto rows = db().prepare("SELECT group_concat(a) FROM t");
    ASSERT_TRUE(rows);
    // Only row 2 survives: group_concat gives "2".
    EXPECT_EQ(rows->scalar_text().value(), "2");

    // A transaction cannot be nested; the outer one is unaffected.
    auto outer = db().begin();
    ASSERT_TRUE(outer);
    // A second begin while one is open fails.
    EXPECT_FALSE(db().begin());
    EXPECT_TRUE(outer->commit());

    // The same on the bare connection, outside the store's kept statements.
    auto bare = sql::Transaction::begin(korvane::testing::StoreAccess::handle(db()));
    ASSERT_TRUE(bare);
    ASSERT_TRUE(sql::run(korvane::testing::StoreAccess::handle(db()), "INSERT INTO t VALUES(3,3)"));
    ASSERT_TRUE(bare->commit());
    EXPECT_EQ(db().prepare("SELECT group_concat(a) FROM t")->scalar_text().value(), "2,3");
}

// The store lends kept statements: each use must start as if freshly prepared, a nested use of
// the same text must get its own statement, and a dropped statement must hold no lock.
TEST_F(Sql, KeptStatementsStartFreshAndReleaseTheirReads) {
    ASSERT_TRUE(db().exec("INSERT INTO t VALUES(1,'a'); INSERT INTO t VALUES(2,'b')"));
    const std::string select = "SELECT a FROM t WHERE a>=?1 ORDER BY a";
    {
        auto outer = db().prepare(select);
        ASSERT_TRUE(outer);
        // The outer statement is left after its first row, still in use.
        ASSERT_TRUE(outer->bind_all(1).step().value());  // left in the middle of its rows
        // The same text while the first is in use gets a separate statement, so the outer one's
        // position is kept.
        auto nested = db().prepare(select);              // same text while the first is in use
        ASSERT_TRUE(nested);
        EXPECT_EQ(nested->bind_all(2).scalar_int64().value(), 2);
        // The outer statement is still on its own first row after the nested use.
        EXPECT_EQ(outer->column_int64(0), 1);
        ASSERT_TRUE(outer->step().value());
        EXPECT_EQ(outer->column_int64(0), 2);
    }
    {
        auto again = db().prepare(select);  // no binding left over: NULL matches nothing
        ASSERT_TRUE(again);
        EXPECT_FALSE(again->step().value());
        auto bound = db().prepare("SELECT ?1");
        ASSERT_TRUE(bound);
        EXPECT_FALSE(bound->bind(2, "x").step());  // a bind failure stays with its use
    }
    // A bind failure from an earlier use does not carry over: a fresh use steps and yields NULL.
    auto clean = db().prepare("SELECT ?1");
    ASSERT_TRUE(clean);
    EXPECT_TRUE(clean->step().value());
    EXPECT_TRUE(clean->is_null(0));

    // A statement dropped in the middle of its rows holds no read: the table can be dropped.
    {
        auto partial = db().prepare(select);
        // Left mid-rows; the statement goes out of scope at the end of this block.
        ASSERT_TRUE(partial->bind_all(0).step().value());
    }
    // DROP TABLE would fail if the partly read statement still held a read.
    ASSERT_TRUE(db().exec("DROP TABLE t"));
    // A kept statement whose table went away fails at its first step, with SQLite's cause.
    {
        auto gone = db().prepare(select);
        ASSERT_TRUE(gone);
        auto step = gone->bind_all(0).step();
        ASSERT_FALSE(step);
        EXPECT_NE(error_of(step).find("no such table"), std::string::npos) << error_of(step);
    }
    // Failures are not kept: a text whose table appears later prepares then.
    const std::string other = "SELECT b FROM t";
    // t is gone, so the failed prepare must not be kept for the text.
    EXPECT_FALSE(db().prepare(other));
    EXPECT_FALSE(db().prepare("SELECT 1; SELECT 2"));
    ASSERT_TRUE(db().exec("CREATE TABLE t(a, b)"));
    // Once t exists again, the same text prepares fresh, and the table is empty.
    auto later = db().prepare(other);
    ASSERT_TRUE(later) << later.error();
    EXPECT_FALSE(later->step().value());
    // The kept select works again against the recreated table.
    auto back = db().prepare(select);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->bind_all(0).step().value());
    EXPECT_FALSE(db().prepare("SELECT 1; SELECT 2"));
}

// A statement still held when its store goes away is finalized by its own destructor, and only
// then is the connection released (the sanitizer build reports a leak or a use after free).
TEST_F(Sql, StatementsMayOutliveTheirStore) {
    // Declared outside the block, so the statement outlives the store opened inside it.
    std::optional<sql::Statement> kept;
    {
        auto opened = Store::open(file("other.db"));
        ASSERT_TRUE(opened);
        auto stmt = opened->prepare("SELECT count(*) FROM settings");
        ASSERT_TRUE(stmt);
        kept.emplace(std::move(*stmt));
        // The store is moved before the next prepare, so the lent statement comes from the
        // moved-to store.
        Store moved = std::move(*opened);
        auto lent = moved.prepare("SELECT count(*) FROM settings");  // in use: a fresh one
        ASSERT_TRUE(lent);
        // The seeded settings table holds one row.
        EXPECT_EQ(lent->scalar_int64().value(), 1);
    }
    // The statement is destroyed only after its store, which is the case the sanitizer build
    // watches.
    kept.reset();
}

}  // namespace
