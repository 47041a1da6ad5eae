#include "push_store.hpp"

#include <sqlite3.h>

#include <vector>

namespace korvane::relay {

namespace {

Failure storage_failure(sqlite3* db, std::string_view what) {
    return fail(FailureCode::storage, "The relay database failed.",
                std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "no connection"));
}

// One statement for one call: prepared, bound (every bind checked), stepped, finalized.
class Query {
public:
    Query(sqlite3* db, std::string_view sql) {
        ok_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) == SQLITE_OK;
    }
    ~Query() { sqlite3_finalize(stmt_); }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    Query& text(int i, std::string_view v) {
        ok_ = ok_ && sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) == SQLITE_OK;
        return *this;
    }
    Query& blob(int i, std::string_view v) {
        ok_ = ok_ && sqlite3_bind_blob(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) == SQLITE_OK;
        return *this;
    }
    Query& integer(int i, std::int64_t v) {
        ok_ = ok_ && sqlite3_bind_int64(stmt_, i, v) == SQLITE_OK;
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE, or an error (also for a failed prepare or bind).
    int step() { return ok_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
    std::string column(int col) const {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
    }
    std::int64_t number(int col) const { return sqlite3_column_int64(stmt_, col); }

private:
    sqlite3_stmt* stmt_ = nullptr;
    bool ok_ = false;
};

}  // namespace

Result<std::unique_ptr<PushStore>> PushStore::open(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        std::string cause = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return fail(FailureCode::storage, "Cannot open the relay database.", path.string() + ": " + cause);
    }
    sqlite3_busy_timeout(db, 5000);
    std::unique_ptr<PushStore> store(new PushStore(db));
    if (sqlite3_exec(db, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr) != SQLITE_OK)
        return storage_failure(db, "foreign keys");
    return store;
}

PushStore::~PushStore() { sqlite3_close(db_); }

Result<VapidKey> PushStore::vapid_key(std::int64_t now_ms) {
    std::lock_guard lock(mutex_);
    {
        Query q(db_, "SELECT private_key FROM vapid_key WHERE id = 1");
        const int rc = q.step();
        if (rc == SQLITE_ROW) return VapidKey::from_private(q.column(0));
        if (rc != SQLITE_DONE) return storage_failure(db_, "read VAPID key");
    }
    KORVANE_ASSIGN(auto fresh, VapidKey::generate());
    // Another relay instance on the same database may have made one meanwhile: the first one stays.
    Query insert(db_, "INSERT OR IGNORE INTO vapid_key(id, private_key, created_ms) VALUES(1, ?1, ?2)");
    if (insert.blob(1, fresh.private_scalar()).integer(2, now_ms).step() != SQLITE_DONE)
        return storage_failure(db_, "keep VAPID key");
    Query again(db_, "SELECT private_key FROM vapid_key WHERE id = 1");
    if (again.step() != SQLITE_ROW) return storage_failure(db_, "read VAPID key");
    return VapidKey::from_private(again.column(0));
}

Result<void> PushStore::put(std::string_view pair, const Subscription& s, std::int64_t now_ms) {
    std::lock_guard lock(mutex_);
    Query q(db_,
            "INSERT INTO push_subscriptions(pair_id, endpoint, p256dh, auth, created_ms) VALUES(?1, ?2, ?3, ?4, ?5) "
            "ON CONFLICT(pair_id) DO UPDATE SET endpoint = excluded.endpoint, p256dh = excluded.p256dh, "
            "auth = excluded.auth, created_ms = excluded.created_ms");
    q.text(1, pair).text(2, s.endpoint).blob(3, s.keys.p256dh).blob(4, s.keys.auth).integer(5, now_ms);
    if (q.step() != SQLITE_DONE) return storage_failure(db_, "keep subscription");
    return ok();
}

Result<bool> PushStore::remove(std::string_view pair) {
    std::lock_guard lock(mutex_);
    Query q(db_, "DELETE FROM push_subscriptions WHERE pair_id = ?1");
    if (q.text(1, pair).step() != SQLITE_DONE) return storage_failure(db_, "remove subscription");
    return sqlite3_changes(db_) > 0;
}

Result<bool> PushStore::remove_gone(std::string_view pair, std::string_view endpoint) {
    std::lock_guard lock(mutex_);
    Query q(db_, "DELETE FROM push_subscriptions WHERE pair_id = ?1 AND endpoint = ?2");
    if (q.text(1, pair).text(2, endpoint).step() != SQLITE_DONE) return storage_failure(db_, "remove subscription");
    return sqlite3_changes(db_) > 0;
}

Result<std::optional<Subscription>> PushStore::find(std::string_view pair) {
    std::lock_guard lock(mutex_);
    Query q(db_,
            "SELECT s.endpoint, s.p256dh, s.auth FROM push_subscriptions s JOIN pairs p ON p.id = s.pair_id "
            "WHERE s.pair_id = ?1 AND p.revoked_ms IS NULL");
    const int rc = q.text(1, pair).step();
    if (rc == SQLITE_DONE) return std::optional<Subscription>{};
    if (rc != SQLITE_ROW) return storage_failure(db_, "read subscription");
    return std::optional<Subscription>{Subscription{q.column(0), SubscriptionKeys{q.column(1), q.column(2)}}};
}

Result<std::size_t> PushStore::purge_revoked() {
    std::lock_guard lock(mutex_);
    Query q(db_, "DELETE FROM push_subscriptions WHERE pair_id IN (SELECT id FROM pairs WHERE revoked_ms IS NOT NULL)");
    if (q.step() != SQLITE_DONE) return storage_failure(db_, "purge subscriptions");
    return static_cast<std::size_t>(sqlite3_changes(db_));
}

Result<std::size_t> PushStore::count() {
    std::lock_guard lock(mutex_);
    Query q(db_, "SELECT count(*) FROM push_subscriptions");
    if (q.step() != SQLITE_ROW) return storage_failure(db_, "count subscriptions");
    return static_cast<std::size_t>(q.number(0));
}

}  // namespace korvane::relay
