// The push store on the shared PostgreSQL database. The VAPID key is the deployment's: the first
// instance to need one makes it while holding the setup advisory lock, and every other instance
// reads that one, so a phone's subscription works whichever instance sends its alert.
#include <mutex>

#include "pg_session.hpp"
#include "push_store.hpp"

namespace korvane::relay {

namespace {

using pg::bytes;
using pg::column_bytes;
using pg::number;
using pg::text;

// One session serves every call, so each method takes mutex_ before touching it: a Session is used
// from one thread at a time.
class PostgresPushStore final : public PushStore {
public:
    explicit PostgresPushStore(std::unique_ptr<pg::Session> session) : db_(std::move(session)) {}

    Result<VapidKey> vapid_key(std::int64_t now_ms) override {
        std::lock_guard lock(mutex_);
        // Check and create run in one transaction under the transaction-scoped advisory lock, so
        // two instances starting together cannot both insert a key: the second waits, then finds
        // the first one's committed row. The lock is released at commit or rollback.
        return db_->transaction([&]() -> Result<VapidKey> {
            KORVANE_TRY(db_->query("SELECT pg_advisory_xact_lock($1)", {text(pg::kSetupLock)}));
            KORVANE_ASSIGN(auto kept, db_->query("SELECT private_key FROM vapid_key WHERE id = 1", {}));
            // Only the private scalar is stored; the key is rebuilt from it.
            if (PQntuples(kept.get()) > 0) return VapidKey::from_private(column_bytes(kept.get(), 0, 0));
            KORVANE_ASSIGN(auto fresh, VapidKey::generate());
            // If this insert fails, finish() rolls back and the freshly generated key is not
            // returned.
            KORVANE_TRY(db_->query("INSERT INTO vapid_key(id, private_key, created_ms) VALUES(1, $1, $2)",
                                   {bytes(fresh.private_scalar()), number(now_ms)}));
            return fresh;
        });
    }

    // Each pair keeps at most one subscription: a second put for the same pair replaces endpoint,
    // keys and created_ms.
    Result<void> put(std::string_view pair, const Subscription& s, std::int64_t now_ms) override {
        std::lock_guard lock(mutex_);
        KORVANE_TRY(
            db_->query("INSERT INTO push_subscriptions(pair_id, endpoint, p256dh, auth, created_ms) "
                       "VALUES($1, $2, $3, $4, $5) ON CONFLICT(pair_id) DO UPDATE SET endpoint = "
                       "excluded.endpoint, p256dh = excluded.p256dh, auth = excluded.auth, created_ms = "
                       "excluded.created_ms",
                       {text(pair), text(s.endpoint), bytes(s.keys.p256dh), bytes(s.keys.auth), number(now_ms)}));
        return ok();
    }

    Result<bool> remove(std::string_view pair) override {
        std::lock_guard lock(mutex_);
        KORVANE_ASSIGN(auto rows, db_->query("DELETE FROM push_subscriptions WHERE pair_id = $1", {text(pair)}));
        return changed(rows) > 0;
    }

    // Deletes only while the stored endpoint still matches, so a subscription that put replaced
    // after the old endpoint was reported gone survives.
    Result<bool> remove_gone(std::string_view pair, std::string_view endpoint) override {
        std::lock_guard lock(mutex_);
        KORVANE_ASSIGN(auto rows, db_->query("DELETE FROM push_subscriptions WHERE pair_id = $1 AND endpoint = $2",
                                             {text(pair), text(endpoint)}));
        return changed(rows) > 0;
    }

    Result<std::optional<Subscription>> find(std::string_view pair) override {
        std::lock_guard lock(mutex_);
        // The join hides subscriptions of revoked pairs, so find returns nothing for a revoked
        // pair even before purge_revoked removes its row.
        KORVANE_ASSIGN(auto rows,
                       db_->query("SELECT s.endpoint, s.p256dh, s.auth FROM push_subscriptions s JOIN "
                                  "pairs p ON p.id = s.pair_id WHERE s.pair_id = $1 AND p.revoked_ms IS NULL",
                                  {text(pair)}));
        if (PQntuples(rows.get()) == 0) return std::optional<Subscription>{};
        return std::optional<Subscription>{
            Subscription{PQgetvalue(rows.get(), 0, 0),
                         SubscriptionKeys{column_bytes(rows.get(), 0, 1), column_bytes(rows.get(), 0, 2)}}};
    }

    Result<std::size_t> purge_revoked() override {
        std::lock_guard lock(mutex_);
        KORVANE_ASSIGN(auto rows, db_->query("DELETE FROM push_subscriptions WHERE pair_id IN (SELECT id FROM pairs "
                                             "WHERE revoked_ms IS NOT NULL)",
                                             {}));
        return changed(rows);
    }

    Result<std::size_t> count() override {
        std::lock_guard lock(mutex_);
        KORVANE_ASSIGN(auto rows, db_->query("SELECT count(*) FROM push_subscriptions", {}));
        // count(*) always yields exactly one row, so row 0 is present.
        return static_cast<std::size_t>(std::stoull(PQgetvalue(rows.get(), 0, 0)));
    }

private:
    static std::size_t changed(const pg::Rows& rows) {
        // For DELETE, PQcmdTuples reports the number of affected rows as text.
        return static_cast<std::size_t>(std::stoull(PQcmdTuples(rows.get())));
    }

    std::unique_ptr<pg::Session> db_;
    std::mutex mutex_;
};

}  // namespace

// Runs no migration: the vapid_key and push_subscriptions tables come from the schema that
// PostgresStore::migrate applies.
Result<std::unique_ptr<PushStore>> open_postgres_push_store(const std::string& url) {
    KORVANE_ASSIGN(auto session, pg::Session::connect(url));
    return std::unique_ptr<PushStore>(std::make_unique<PostgresPushStore>(std::move(session)));
}

}  // namespace korvane::relay
