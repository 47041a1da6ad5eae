// The SQLite push store, on the shared SQL wrappers (checked binds, statements kept for reuse).
#include "push_store.hpp"

#include <sqlite3.h>

#include <mutex>
#include <span>

#include "sql/sql.hpp"
#include "store.hpp"

namespace korvane::relay {

namespace {

// Every store failure shows one message; the cause names the step and carries the underlying
// cause, or its message when the cause is empty.
Failure failed(const Failure& f, std::string_view what) {
    return fail(f.code, "The relay database failed.",
                std::string(what) + ": " + (f.cause.empty() ? f.message : f.cause));
}

// Views a string's bytes without copying, for binding as a blob.
std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Copies a blob back into a string byte for byte.
std::string text_of(const std::vector<std::uint8_t>& blob) { return {blob.begin(), blob.end()}; }

// Declares `var` as the result of `expr` and returns the relay's failure for it.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define PUSH_SQL(var, expr, what) \
    auto var = (expr);            \
    if (!var) return failed(var.failure(), what)
// NOLINTEND(bugprone-macro-parentheses)

class SqlitePushStore final : public PushStore {
public:
    // cache_ is optional so the destructor can destroy the cached statements before the connection
    // closes.
    explicit SqlitePushStore(sqlite3* db) : db_(db), cache_(std::in_place, db) {}
    ~SqlitePushStore() override {
        cache_.reset();  // statements go before their connection
        sqlite3_close(db_);
    }
    SqlitePushStore(const SqlitePushStore&) = delete;
    SqlitePushStore& operator=(const SqlitePushStore&) = delete;

    // Reads the single key row (id 1) and creates it on first use, all inside an immediate
    // transaction.
    Result<VapidKey> vapid_key(std::int64_t now_ms) override {
        std::lock_guard lock(mutex_);
        PUSH_SQL(tx, sql::Transaction::begin(*cache_, sql::Transaction::Mode::Immediate), "begin");
        std::string kept;
        {
            PUSH_SQL(s, cache_->prepare("SELECT private_key FROM vapid_key WHERE id = 1"), "prepare read VAPID key");
            PUSH_SQL(row, s->step(), "read VAPID key");
            if (*row) kept = text_of(s->column_blob(0));
        }
        // An existing key is reused; a key is generated only when the row holds none.
        if (!kept.empty()) return VapidKey::from_private(kept);
        // The write lock of the transaction keeps a second instance on this file from making
        // another key meanwhile.
        KORVANE_ASSIGN(auto fresh, VapidKey::generate());
        {
            PUSH_SQL(s, cache_->prepare("INSERT INTO vapid_key(id, private_key, created_ms) VALUES(1, ?1, ?2)"),
                     "prepare keep VAPID key");
            // The private scalar is stored as a blob with its creation time.
            PUSH_SQL(done, s->bind(1, bytes(fresh.private_scalar())).bind(2, now_ms).run(), "keep VAPID key");
        }
        PUSH_SQL(done, tx->commit(), "commit VAPID key");
        return fresh;
    }

    // The upsert keeps one subscription per pair: a second put overwrites endpoint, keys and
    // created_ms.
    Result<void> put(std::string_view pair, const Subscription& s, std::int64_t now_ms) override {
        std::lock_guard lock(mutex_);
        PUSH_SQL(q,
                 cache_->prepare("INSERT INTO push_subscriptions(pair_id, endpoint, p256dh, auth, created_ms) "
                                 "VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(pair_id) DO UPDATE SET endpoint = "
                                 "excluded.endpoint, p256dh = excluded.p256dh, auth = excluded.auth, created_ms = "
                                 "excluded.created_ms"),
                 "prepare keep subscription");
        PUSH_SQL(done,
                 q->bind(1, pair)
                     .bind(2, s.endpoint)
                     .bind(3, bytes(s.keys.p256dh))
                     .bind(4, bytes(s.keys.auth))
                     .bind(5, now_ms)
                     .run(),
                 "keep subscription");
        return ok();
    }

    Result<bool> remove(std::string_view pair) override {
        std::lock_guard lock(mutex_);
        PUSH_SQL(q, cache_->prepare("DELETE FROM push_subscriptions WHERE pair_id = ?1"),
                 "prepare remove subscription");
        PUSH_SQL(done, q->bind(1, pair).run(), "remove subscription");
        // True only when a row was deleted; removing an absent subscription succeeds with false.
        return q->changes() > 0;
    }

    // Deletes only while the stored endpoint still matches, so a subscription the phone replaced
    // meanwhile is kept.
    Result<bool> remove_gone(std::string_view pair, std::string_view endpoint) override {
        std::lock_guard lock(mutex_);
        PUSH_SQL(q, cache_->prepare("DELETE FROM push_subscriptions WHERE pair_id = ?1 AND endpoint = ?2"),
                 "prepare remove subscription");
        PUSH_SQL(done, q->bind_all(pair, endpoint).run(), "remove subscription");
        return q->changes() > 0;
    }

    Result<std::optional<Subscription>> find(std::string_view pair) override {
        std::lock_guard lock(mutex_);
        // The join hides the subscription of a revoked pair even before purge_revoked deletes it.
        PUSH_SQL(q,
                 cache_->prepare("SELECT s.endpoint, s.p256dh, s.auth FROM push_subscriptions s JOIN pairs p ON "
                                 "p.id = s.pair_id WHERE s.pair_id = ?1 AND p.revoked_ms IS NULL"),
                 "prepare read subscription");
        PUSH_SQL(row, q->bind(1, pair).step(), "read subscription");
        // No row is a successful empty result, distinct from a failure.
        if (!*row) return std::optional<Subscription>{};
        return std::optional<Subscription>{
            Subscription{q->column_text(0), SubscriptionKeys{text_of(q->column_blob(1)), text_of(q->column_blob(2))}}};
    }

    // Deletes the subscriptions of every revoked pair and returns how many went.
    Result<std::size_t> purge_revoked() override {
        std::lock_guard lock(mutex_);
        PUSH_SQL(q,
                 cache_->prepare("DELETE FROM push_subscriptions WHERE pair_id IN (SELECT id FROM pairs WHERE "
                                 "revoked_ms IS NOT NULL)"),
                 "prepare purge subscriptions");
        PUSH_SQL(done, q->run(), "purge subscriptions");
        return static_cast<std::size_t>(q->changes());
    }

    Result<std::size_t> count() override {
        std::lock_guard lock(mutex_);
        PUSH_SQL(q, cache_->prepare("SELECT count(*) FROM push_subscriptions"), "prepare count subscriptions");
        PUSH_SQL(n, q->scalar_int64(), "count subscriptions");
        return static_cast<std::size_t>(*n);
    }

private:
    sqlite3* db_;
    std::optional<sql::StatementCache> cache_;
    // One mutex serialises every method, since the connection is opened with SQLITE_OPEN_NOMUTEX
    // and the statement cache is shared.
    std::mutex mutex_;
};

#undef PUSH_SQL

}  // namespace

Result<std::unique_ptr<PushStore>> open_sqlite_push_store(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    // READWRITE without CREATE: the database file must already exist.
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // sqlite3_open_v2 may hand back a handle even on failure, which still needs closing; a
        // null handle means allocation failed.
        std::string cause = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return fail(sql::failure_code(rc), "Cannot open the relay database.", path.string() + ": " + cause);
    }
    // Waits up to 5000 ms for a lock held by another connection before a statement fails as busy.
    sqlite3_busy_timeout(db, 5000);
    auto store = std::make_unique<SqlitePushStore>(db);
    // SQLite enables foreign keys per connection, so each open switches them on.
    if (auto on = sql::exec(db, "PRAGMA foreign_keys=ON"); !on) return failed(on.failure(), "foreign keys");
    return std::unique_ptr<PushStore>(std::move(store));
}

Result<std::unique_ptr<PushStore>> open_push_store(const std::string& database) {
    // A Postgres URL goes to the Postgres store; a "sqlite:" prefix is stripped, e.g.
    // "sqlite:relay.db" opens "relay.db", and any other text is taken as a SQLite path.
    if (is_postgres_url(database)) return open_postgres_push_store(database);
    constexpr std::string_view sqlite_prefix = "sqlite:";
    if (database.starts_with(sqlite_prefix)) return open_sqlite_push_store(database.substr(sqlite_prefix.size()));
    return open_sqlite_push_store(database);
}

}  // namespace korvane::relay
