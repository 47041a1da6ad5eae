// The shared backend: one PostgreSQL database behind any number of relay instances. Every call
// is one statement or one short transaction, so any instance can answer any request; a post locks
// its pair's row to keep the mailbox cap exact, and a fetch takes rows with SKIP LOCKED so two
// instances never hand out the same envelope. Credentials are looked up by the hash of their text.
#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "core/clock.hpp"
#include "pg_session.hpp"
#include "store.hpp"

namespace korvane::relay {

namespace {

// Each entry moves the schema one version up; applied in order inside one transaction that holds
// the advisory lock below, so instances starting together migrate once.
constexpr std::array<std::string_view, 2> kMigrations = {
    R"sql(
CREATE TABLE pairs(
  id text PRIMARY KEY,
  created_ms bigint NOT NULL,
  revoked_ms bigint,
  alert_kind text NOT NULL DEFAULT 'none' CHECK (alert_kind IN ('none', 'webhook')),
  alert_url text
);
CREATE TABLE credentials(
  hash bytea PRIMARY KEY CHECK (length(hash) = 32),
  pair_id text NOT NULL REFERENCES pairs(id),
  side smallint NOT NULL CHECK (side IN (0, 1)),
  UNIQUE (pair_id, side)
);
CREATE TABLE envelopes(
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  pair_id text NOT NULL,
  side smallint NOT NULL,
  expires_ms bigint NOT NULL,
  body text NOT NULL
);
CREATE INDEX envelopes_by_mailbox ON envelopes(pair_id, side, id);
CREATE INDEX envelopes_by_expiry ON envelopes(expires_ms);
)sql",
    // Web Push: the deployment's one VAPID key and each pair's phone subscription
    // (postgres_push_store.cpp).
    R"sql(
CREATE TABLE vapid_key(
  id smallint PRIMARY KEY CHECK (id = 1),
  private_key bytea NOT NULL CHECK (length(private_key) = 32),
  created_ms bigint NOT NULL
);
CREATE TABLE push_subscriptions(
  pair_id text PRIMARY KEY REFERENCES pairs(id),
  endpoint text NOT NULL,
  p256dh bytea NOT NULL CHECK (length(p256dh) = 65),
  auth bytea NOT NULL CHECK (length(auth) = 16),
  created_ms bigint NOT NULL
);
)sql"};

// Maps a Kind to the text the alert_kind column's CHECK allows; any kind other than webhook is
// stored as 'none'.
std::string_view kind_text(AlertTarget::Kind kind) { return kind == AlertTarget::Kind::webhook ? "webhook" : "none"; }

// The reverse mapping: any text other than 'webhook' reads back as none.
AlertTarget::Kind kind_of(std::string_view text) {
    return text == "webhook" ? AlertTarget::Kind::webhook : AlertTarget::Kind::none;
}

using pg::bytes;
using pg::null;
using pg::number;
using pg::Param;
using pg::Rows;
using pg::text;

class PostgresStore final : public MailStore {
public:
    explicit PostgresStore(std::unique_ptr<pg::Session> session) : db_(std::move(session)) {}

    // Brings the schema to the newest version inside one transaction that holds the setup advisory
    // lock; the lock and all applied steps end together at commit or rollback, so a failed step
    // leaves both the schema and its recorded version as they were.
    Result<void> migrate() {
        KORVANE_TRY(command("BEGIN"));
        auto outcome = [&]() -> Result<void> {
            KORVANE_TRY(query("SELECT pg_advisory_xact_lock($1)", {text(pg::kSetupLock)}));
            // On a fresh database the version table does not exist yet; creating it inside the
            // locked transaction lets the query below run.
            KORVANE_TRY(command("CREATE TABLE IF NOT EXISTS relay_schema(version integer NOT NULL)"));
            // An empty version table reads as version 0.
            KORVANE_ASSIGN(auto rows, query("SELECT coalesce(max(version), 0) FROM relay_schema", {}));
            const auto version = std::stoll(PQgetvalue(rows.get(), 0, 0));
            // A recorded version beyond the known migrations is refused rather than used with
            // tables this code does not know.
            if (version > static_cast<std::int64_t>(kMigrations.size()))
                return fail(FailureCode::storage, "The relay database was written by a newer korvane-relay.",
                            "schema version " + std::to_string(version));
            // Only the missing entries run: at version 1 with two migrations, only kMigrations[1]
            // (the push tables) is applied.
            for (auto v = version; v < static_cast<std::int64_t>(kMigrations.size()); ++v)
                KORVANE_TRY(command(std::string(kMigrations[static_cast<std::size_t>(v)])));
            if (version < static_cast<std::int64_t>(kMigrations.size())) {
                // The table keeps a single row with the new version, rewritten only when something
                // was applied.
                KORVANE_TRY(command("DELETE FROM relay_schema"));
                KORVANE_TRY(query("INSERT INTO relay_schema(version) VALUES($1)",
                                  {number(static_cast<std::int64_t>(kMigrations.size()))}));
            }
            return ok();
        }();
        return finish(std::move(outcome));
    }

    // Looks a credential up by its hash and returns its pair, side and the pair's alert target, or
    // empty for an unknown hash or a revoked pair.
    Result<std::optional<Caller>> find_caller(std::string_view hash) override {
        KORVANE_ASSIGN(auto rows, query("SELECT c.pair_id, c.side, p.alert_kind, p.alert_url FROM credentials c "
                                        "JOIN pairs p ON p.id = c.pair_id WHERE c.hash = $1 AND p.revoked_ms IS NULL",
                                        {bytes(hash)}));
        if (PQntuples(rows.get()) == 0) return std::optional<Caller>{};
        Caller caller;
        caller.pair = PQgetvalue(rows.get(), 0, 0);
        // Side is compared as text: "1" is the phone, any other value the desktop.
        caller.side = std::string_view(PQgetvalue(rows.get(), 0, 1)) == "1" ? Side::phone : Side::desktop;
        caller.alert.kind = kind_of(PQgetvalue(rows.get(), 0, 2));
        // A NULL alert_url comes back from PQgetvalue as an empty string.
        caller.alert.url = PQgetvalue(rows.get(), 0, 3);
        return std::optional<Caller>{std::move(caller)};
    }

    // Stores the envelope in the pair's mailbox for other(from.side), all in one transaction so
    // the count, trim and insert see the same mailbox.
    Result<Posted> post(const Caller& from, std::string_view envelope, std::int64_t now_ms, std::int64_t expires_ms,
                        std::size_t cap) override {
        const auto to = number(static_cast<std::int64_t>(other(from.side)));
        KORVANE_TRY(command("BEGIN"));
        auto outcome = [&]() -> Result<Posted> {
            // The pair's row lock orders every post to its mailboxes, across instances.
            KORVANE_ASSIGN(auto locked, query("SELECT 1 FROM pairs WHERE id = $1 AND revoked_ms IS NULL FOR UPDATE",
                                              {text(from.pair)}));
            // A pair revoked after the caller was looked up is caught here and the post is
            // refused.
            if (PQntuples(locked.get()) == 0)
                return fail(FailureCode::storage, "The relay database failed.", "post to a revoked pair");
            // Expired envelopes are cleared first so they never count against the cap.
            KORVANE_TRY(query("DELETE FROM envelopes WHERE pair_id = $1 AND side = $2 AND expires_ms <= $3",
                              {text(from.pair), to, number(now_ms)}));
            KORVANE_ASSIGN(auto count, query("SELECT count(*) FROM envelopes WHERE pair_id = $1 AND side = $2",
                                             {text(from.pair), to}));
            const auto held = static_cast<std::size_t>(std::stoll(PQgetvalue(count.get(), 0, 0)));
            // held - cap + 1 deletes just enough that the insert leaves cap envelopes: with cap
            // 100, held 100 deletes 1, and held 103 (after the cap was lowered) deletes 4.
            if (held >= cap) {
                // A full mailbox makes room by dropping its oldest envelopes: a phone that was
                // away wants the newest first, and stale ones are refused anyway.
                KORVANE_TRY(
                    query("DELETE FROM envelopes WHERE id IN (SELECT id FROM envelopes WHERE pair_id = $1 "
                          "AND side = $2 ORDER BY id LIMIT $3)",
                          {text(from.pair), to, number(static_cast<std::int64_t>(held - cap + 1))}));
            }
            // The identity id grows with each insert, which is the order that oldest-first
            // trimming and fetch rely on.
            KORVANE_TRY(query("INSERT INTO envelopes(pair_id, side, expires_ms, body) VALUES($1, $2, $3, $4)",
                              {text(from.pair), to, number(expires_ms), text(envelope)}));
            // Every successful post returns queued; a full mailbox drops old envelopes instead of
            // refusing.
            return Posted::queued;
        }();
        return finish(std::move(outcome));
    }

    // Takes at most max unexpired envelopes from the caller's own mailbox; they are gone from the
    // store once this statement completes.
    Result<std::vector<std::string>> fetch(const Caller& to, std::int64_t now_ms, std::size_t max) override {
        // One statement: the rows it takes are deleted in the same transaction, and rows another
        // fetch holds are skipped rather than handed out twice.
        KORVANE_ASSIGN(auto rows,
                       query("DELETE FROM envelopes WHERE id IN (SELECT id FROM envelopes WHERE pair_id = $1 AND "
                             "side = $2 AND expires_ms > $3 ORDER BY id LIMIT $4 FOR UPDATE SKIP LOCKED) "
                             "RETURNING id, body",
                             {text(to.pair), number(static_cast<std::int64_t>(to.side)), number(now_ms),
                              number(static_cast<std::int64_t>(max))}));
        // DELETE ... RETURNING promises no row order, so the rows are sorted by id to hand them
        // out oldest first.
        std::vector<std::pair<std::int64_t, std::string>> taken;
        taken.reserve(static_cast<std::size_t>(PQntuples(rows.get())));
        for (int i = 0; i < PQntuples(rows.get()); ++i)
            taken.emplace_back(
                std::stoll(PQgetvalue(rows.get(), i, 0)),
                std::string(PQgetvalue(rows.get(), i, 1), static_cast<std::size_t>(PQgetlength(rows.get(), i, 1))));
        std::sort(taken.begin(), taken.end());
        std::vector<std::string> out;
        out.reserve(taken.size());
        for (auto& t : taken) out.push_back(std::move(t.second));
        return out;
    }

    Result<std::size_t> purge_expired(std::int64_t now_ms) override {
        // Clears expired envelopes of every pair and mailbox and returns how many were deleted.
        KORVANE_ASSIGN(auto rows, query("DELETE FROM envelopes WHERE expires_ms <= $1", {number(now_ms)}));
        return static_cast<std::size_t>(std::stoull(PQcmdTuples(rows.get())));
    }

    // Adds the pair and both credentials atomically: a duplicate pair id or hash fails its insert
    // and finish() rolls back everything.
    Result<void> add_pair(const NewPair& pair) override {
        KORVANE_TRY(command("BEGIN"));
        auto outcome = [&]() -> Result<void> {
            KORVANE_TRY(query("INSERT INTO pairs(id, created_ms, alert_kind, alert_url) VALUES($1, $2, $3, $4)",
                              {text(pair.pair), number(pair.created_ms), text(kind_text(pair.alert.kind)),
                               pair.alert.kind == AlertTarget::Kind::webhook ? text(pair.alert.url) : null()}));
            // Desktop credential first, then phone, each stored with its side number.
            for (auto [hash, side] : {std::pair{std::string_view(pair.desktop_hash), Side::desktop},
                                      std::pair{std::string_view(pair.phone_hash), Side::phone}})
                KORVANE_TRY(query("INSERT INTO credentials(hash, pair_id, side) VALUES($1, $2, $3)",
                                  {bytes(hash), text(pair.pair), number(static_cast<std::int64_t>(side))}));
            return ok();
        }();
        return finish(std::move(outcome));
    }

    // Marks the pair revoked and removes its credentials and envelopes in one transaction; the
    // pairs row stays, with revoked_ms set.
    Result<bool> revoke(std::string_view pair) override {
        KORVANE_TRY(command("BEGIN"));
        auto outcome = [&]() -> Result<bool> {
            KORVANE_ASSIGN(auto marked, query("UPDATE pairs SET revoked_ms = $2 WHERE id = $1 AND revoked_ms IS NULL",
                                              {text(pair), number(now_ms())}));
            // No updated row means an unknown or already revoked pair: the result is false and
            // nothing is deleted.
            if (std::string_view(PQcmdTuples(marked.get())) == "0") return false;
            // Push subscriptions are left alone here; the push store's purge_revoked removes those
            // of revoked pairs.
            KORVANE_TRY(query("DELETE FROM credentials WHERE pair_id = $1", {text(pair)}));
            KORVANE_TRY(query("DELETE FROM envelopes WHERE pair_id = $1", {text(pair)}));
            return true;
        }();
        return finish(std::move(outcome));
    }

    Result<bool> set_alert(std::string_view pair, const AlertTarget& alert) override {
        // Changes only an unrevoked pair; false when no row matched.
        KORVANE_ASSIGN(auto rows,
                       query("UPDATE pairs SET alert_kind = $2, alert_url = $3 WHERE id = $1 AND revoked_ms IS NULL",
                             {text(pair), text(kind_text(alert.kind)),
                              alert.kind == AlertTarget::Kind::webhook ? text(alert.url) : null()}));
        return std::string_view(PQcmdTuples(rows.get())) != "0";
    }

    // Lists every pair, revoked ones included, oldest first with id breaking ties, with counts of
    // unexpired envelopes in the side 0 and side 1 mailboxes.
    Result<std::vector<PairSummary>> pairs(std::int64_t now_ms) override {
        KORVANE_ASSIGN(
            auto rows,
            query("SELECT p.id, p.created_ms, p.revoked_ms IS NOT NULL, p.alert_kind, "
                  "(SELECT count(*) FROM envelopes e WHERE e.pair_id = p.id AND e.side = 0 AND e.expires_ms > $1), "
                  "(SELECT count(*) FROM envelopes e WHERE e.pair_id = p.id AND e.side = 1 AND e.expires_ms > $1) "
                  "FROM pairs p ORDER BY p.created_ms, p.id",
                  {number(now_ms)}));
        std::vector<PairSummary> out;
        out.reserve(static_cast<std::size_t>(PQntuples(rows.get())));
        for (int i = 0; i < PQntuples(rows.get()); ++i) {
            auto* r = rows.get();
            out.push_back(PairSummary{PQgetvalue(r, i, 0), std::stoll(PQgetvalue(r, i, 1)),
                                      std::string_view(PQgetvalue(r, i, 2)) == "t", kind_of(PQgetvalue(r, i, 3)),
                                      static_cast<std::size_t>(std::stoull(PQgetvalue(r, i, 4))),
                                      static_cast<std::size_t>(std::stoull(PQgetvalue(r, i, 5)))});
        }
        return out;
    }

private:
    // Thin wrappers so the methods above can call query, command and finish without naming db_.
    Result<Rows> query(const std::string& sql, const std::vector<Param>& params) { return db_->query(sql, params); }
    Result<void> command(const std::string& sql) { return db_->command(sql); }
    template <class T>
    Result<T> finish(Result<T> outcome) {
        return db_->finish(std::move(outcome));
    }

    std::unique_ptr<pg::Session> db_;
};

}  // namespace

// Either URI scheme selects the PostgreSQL backend.
bool is_postgres_url(std::string_view database) {
    return database.starts_with("postgresql://") || database.starts_with("postgres://");
}

Result<std::unique_ptr<MailStore>> open_postgres_store(const std::string& url) {
    KORVANE_ASSIGN(auto session, pg::Session::connect(url));
    auto store = std::make_unique<PostgresStore>(std::move(session));
    // The schema is migrated before the store is handed out, so a store returned here is at the
    // newest version.
    KORVANE_TRY(store->migrate());
    return std::unique_ptr<MailStore>(std::move(store));
}

// A PostgreSQL URL, a "sqlite:" path with its prefix stripped, or any other text taken as a SQLite
// path as it stands: "sqlite:/var/relay.db" opens "/var/relay.db".
Result<std::unique_ptr<MailStore>> open_store(const std::string& database) {
    if (is_postgres_url(database)) return open_postgres_store(database);
    constexpr std::string_view sqlite_prefix = "sqlite:";
    if (database.starts_with(sqlite_prefix)) return open_sqlite_store(database.substr(sqlite_prefix.size()));
    return open_sqlite_store(database);
}

}  // namespace korvane::relay
