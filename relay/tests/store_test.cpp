// The SQLite backend on a real file: schema versioning, what it keeps of a credential, and the
// mailbox rules that the process tests cannot reach quickly.
#include "store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "credentials.hpp"
#include "support.hpp"

namespace korvane::relay::test {
namespace {

NewPair pair_with(const std::string& id, const std::string& desktop, const std::string& phone) {
    return NewPair{id, credential_hash(desktop), credential_hash(phone), {}, 1};
}

void set_user_version(const fs::path& db, int version) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, ("PRAGMA user_version=" + std::to_string(version)).c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(h);
}

TEST(RelayStore, MigratesOncePrivatelyAndRefusesANewerSchema) {
    if (test_postgres())
        GTEST_SKIP() << "the SQLite file itself; PostgreSQL: SharedSchemaMigratesOnceUnderConcurrentStarts";
    const auto dir = temp_dir("store-version");
    const auto db = dir / "nested" / "relay.db";
    const std::string desktop = *new_credential(), phone = phone_credential(*new_code());
    {
        auto store = open_sqlite_store(db);
        ASSERT_TRUE(store) << store.error();
        ASSERT_TRUE((*store)->add_pair(pair_with("p1", desktop, phone)));
        Caller from{"p1", Side::desktop, {}};
        ASSERT_TRUE((*store)->post(from, "a.b.c.d.e", 10, 1000, 4));
    }
    struct stat st {};
    ASSERT_EQ(::stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << "only the owner reads the database";
    // The file holds hashes, never a credential's text.
    for (const auto& secret : {desktop, phone}) EXPECT_EQ(read_file(db).find(secret), std::string::npos);
    {
        auto again = open_sqlite_store(db);  // reopening migrates nothing and keeps the data
        ASSERT_TRUE(again);
        auto caller = (*again)->find_caller(credential_hash(phone));
        ASSERT_TRUE(caller && *caller);
        EXPECT_EQ((*caller)->side, Side::phone);
        EXPECT_EQ(*(*again)->fetch(**caller, 20, 32), std::vector<std::string>{"a.b.c.d.e"});
    }
    set_user_version(db, 99);
    auto newer = open_sqlite_store(db);
    ASSERT_FALSE(newer);
    EXPECT_EQ(newer.code(), FailureCode::storage);
    fs::remove_all(dir);
}

TEST(RelayStore, AFullMailboxDropsItsOldestAndRevocationEmptiesThePair) {
    const auto dir = temp_dir("store-mailbox");
    auto opened = open_store(test_database(dir, "mailbox"));
    ASSERT_TRUE(opened) << opened.error();
    auto store = std::move(*opened);
    const std::string desktop = *new_credential(), phone = *new_credential();
    ASSERT_TRUE(store->add_pair(pair_with("p1", desktop, phone)));
    const Caller from{"p1", Side::desktop, {}}, to{"p1", Side::phone, {}};
    EXPECT_EQ(*store->post(from, "old.b.c.d.e", 0, 100, 2), Posted::queued);
    EXPECT_EQ(*store->post(from, "new.b.c.d.e", 0, 500, 2), Posted::queued);
    // A full mailbox drops its oldest envelope for the newest.
    EXPECT_EQ(*store->post(from, "x.b.c.d.e", 50, 600, 2), Posted::queued);
    EXPECT_EQ(*store->fetch(to, 50, 32), (std::vector<std::string>{"new.b.c.d.e", "x.b.c.d.e"}));
    EXPECT_EQ(*store->post(from, "old2.b.c.d.e", 50, 100, 2), Posted::queued);
    EXPECT_EQ(*store->post(from, "new2.b.c.d.e", 50, 500, 2), Posted::queued);
    // Once the first has expired it is purged rather than dropping a live one, and never delivered.
    EXPECT_EQ(*store->post(from, "late.b.c.d.e", 200, 700, 2), Posted::queued);
    EXPECT_EQ(*store->fetch(to, 200, 32), (std::vector<std::string>{"new2.b.c.d.e", "late.b.c.d.e"}));

    EXPECT_EQ(*store->post(from, "kept.b.c.d.e", 300, 900, 2), Posted::queued);
    EXPECT_TRUE(*store->revoke("p1"));
    EXPECT_FALSE(*store->revoke("p1"));
    EXPECT_FALSE(*store->find_caller(credential_hash(phone)));
    EXPECT_TRUE(store->fetch(to, 300, 32)->empty()) << "a revoked pair's mailboxes are emptied";
    EXPECT_FALSE(*store->set_alert("p1", AlertTarget{AlertTarget::Kind::webhook, "https://x"}));
    const auto listed = *store->pairs(300);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].revoked);
    fs::remove_all(dir);
}

// Several instances starting together against one fresh database: the advisory lock lets exactly
// one create the schema, the others find it, and all of them serve the same data.
TEST(RelayStore, SharedSchemaMigratesOnceUnderConcurrentStarts) {
    if (!test_postgres()) GTEST_SKIP() << "PostgreSQL only";
    const auto url = test_database({}, "shared_schema");
    std::vector<Result<std::unique_ptr<MailStore>>> opened;
    opened.reserve(4);
    for (int i = 0; i < 4; ++i) opened.emplace_back(fail("not yet"));
    {
        std::vector<std::thread> starts;
        starts.reserve(4);
        for (int i = 0; i < 4; ++i)
            starts.emplace_back([&, i] { opened[static_cast<std::size_t>(i)] = open_store(url); });
        for (auto& t : starts) t.join();
    }
    for (auto& o : opened) ASSERT_TRUE(o) << o.error();
    const std::string desktop = *new_credential(), phone = phone_credential(*new_code());
    ASSERT_TRUE((*opened[0])->add_pair(pair_with("p1", desktop, phone)));
    ASSERT_TRUE((*opened[1])->post(Caller{"p1", Side::desktop, {}}, "a.b.c.d.e", 10, 1000, 4));
    auto caller = (*opened[2])->find_caller(credential_hash(phone));
    ASSERT_TRUE(caller && *caller);
    EXPECT_EQ(*(*opened[3])->fetch(**caller, 20, 32), std::vector<std::string>{"a.b.c.d.e"});

    // Only hashes are kept: no column anywhere holds a credential's text.
    PGconn* c = PQconnectdb(url.c_str());
    ASSERT_EQ(PQstatus(c), CONNECTION_OK);
    PGresult* r = PQexec(c,
                         "SELECT (SELECT version FROM relay_schema), (SELECT count(*) FROM relay_schema), "
                         "(SELECT string_agg(encode(hash, 'escape') || pair_id, ',') FROM credentials)");
    ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK);
    EXPECT_STREQ(PQgetvalue(r, 0, 0), "2");
    EXPECT_STREQ(PQgetvalue(r, 0, 1), "1");
    const std::string stored = PQgetvalue(r, 0, 2);
    for (const auto& secret : {desktop, phone}) EXPECT_EQ(stored.find(secret), std::string::npos);
    PQclear(r);
    // A schema from a newer relay is refused rather than used.
    PQclear(PQexec(c, "UPDATE relay_schema SET version = 99"));
    PQfinish(c);
    auto newer = open_store(url);
    ASSERT_FALSE(newer);
    EXPECT_EQ(newer.code(), FailureCode::storage);
    EXPECT_EQ(newer.error().find("postgres"), std::string::npos) << "the URL is never repeated";
}

TEST(RelayStore, FailuresSayWhetherTheDatabaseIsBusyOrUnwritable) {
    const auto dir = temp_dir("store-failures");
    const auto db = dir / "relay.db";
    const std::string desktop = *new_credential(), phone = *new_credential();
    const Caller from{"p1", Side::desktop, {}};
    {
        auto store = std::move(*open_sqlite_store(db));
        ASSERT_TRUE(store->add_pair(pair_with("p1", desktop, phone)));

        // Another connection holds the write lock: writing is busy, reading goes on.
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        auto posted = store->post(from, "a.b.c.d.e", 10, 1000, 4);
        ASSERT_FALSE(posted);
        EXPECT_EQ(posted.code(), FailureCode::busy) << posted.failure().cause;
        EXPECT_EQ(posted.error(), "The relay database failed.");
        EXPECT_TRUE(store->find_caller(credential_hash(phone)));
        ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(other);
        EXPECT_TRUE(store->post(from, "a.b.c.d.e", 10, 1000, 4)) << "the lock gone, writing works again";
    }

    // A file nobody may write: it fails as storage, not busy. Permissions do not bind root, so
    // there the file is made immutable too, where the filesystem allows it.
    ASSERT_EQ(::chmod(db.c_str(), 0400), 0);
    const bool root = ::geteuid() == 0;
    if (root && std::system(("chattr +i '" + db.string() + "' 2>/dev/null").c_str()) != 0) {
        fs::remove_all(dir);
        GTEST_SKIP() << "running as root on a filesystem without the immutable attribute";
    }
    auto store = open_sqlite_store(db);
    Result<Posted> posted = store ? (*store)->post(from, "b.b.c.d.e", 10, 1000, 4) : Result<Posted>(store.failure());
    if (root) {
        EXPECT_EQ(std::system(("chattr -i '" + db.string() + "'").c_str()), 0);
    }
    ASSERT_FALSE(posted);
    EXPECT_EQ(posted.code(), FailureCode::storage) << posted.failure().cause;
    fs::remove_all(dir);
}

}  // namespace
}  // namespace korvane::relay::test
