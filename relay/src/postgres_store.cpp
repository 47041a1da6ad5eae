// The shared backend: one PostgreSQL database behind any number of relay instances. Every call
// is one statement or one short transaction, so any instance can answer any request; a post locks
// its pair's row to keep the mailbox cap exact, and a fetch takes rows with SKIP LOCKED so two
// instances never hand out the same envelope. Credentials are looked up by the hash of their text.
#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "core/clock.hpp"
#include "store.hpp"

namespace korvane::relay {

namespace {

// Each entry moves the schema one version up; applied in order inside one transaction that holds
// the advisory lock below, so instances starting together migrate once.
constexpr std::array<std::string_view, 1> kMigrations = {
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
)sql"};

// The key of the transaction-scoped advisory lock held while the schema is checked and migrated.
constexpr std::string_view kMigrationLock = "7737007737007737";

std::string_view kind_text(AlertTarget::Kind kind) { return kind == AlertTarget::Kind::webhook ? "webhook" : "none"; }

AlertTarget::Kind kind_of(std::string_view text) {
    return text == "webhook" ? AlertTarget::Kind::webhook : AlertTarget::Kind::none;
}

// One parameter: text, raw bytes (bytea) or SQL NULL.
struct Param {
    std::string value;
    bool binary = false;
    bool null = false;
};
Param text(std::string_view v) { return Param{std::string(v), false, false}; }
Param number(std::int64_t v) { return Param{std::to_string(v), false, false}; }
Param bytes(std::string_view v) { return Param{std::string(v), true, false}; }
Param null() { return Param{{}, false, true}; }

using Rows = std::unique_ptr<PGresult, decltype(&PQclear)>;

class PostgresStore final : public MailStore {
public:
    explicit PostgresStore(PGconn* conn) : conn_(conn) {}
    ~PostgresStore() override { PQfinish(conn_); }
    PostgresStore(const PostgresStore&) = delete;
    PostgresStore& operator=(const PostgresStore&) = delete;

    Result<void> migrate() {
        KORVANE_TRY(command("BEGIN"));
        auto outcome = [&]() -> Result<void> {
            KORVANE_TRY(query("SELECT pg_advisory_xact_lock($1)", {text(kMigrationLock)}));
            KORVANE_TRY(command("CREATE TABLE IF NOT EXISTS relay_schema(version integer NOT NULL)"));
            KORVANE_ASSIGN(auto rows, query("SELECT coalesce(max(version), 0) FROM relay_schema", {}));
            const auto version = std::stoll(PQgetvalue(rows.get(), 0, 0));
            if (version > static_cast<std::int64_t>(kMigrations.size()))
                return fail(FailureCode::storage, "The relay database was written by a newer korvane-relay.",
                            "schema version " + std::to_string(version));
            for (auto v = version; v < static_cast<std::int64_t>(kMigrations.size()); ++v)
                KORVANE_TRY(command(std::string(kMigrations[static_cast<std::size_t>(v)])));
            if (version < static_cast<std::int64_t>(kMigrations.size())) {
                KORVANE_TRY(command("DELETE FROM relay_schema"));
                KORVANE_TRY(query("INSERT INTO relay_schema(version) VALUES($1)",
                                  {number(static_cast<std::int64_t>(kMigrations.size()))}));
            }
            return ok();
        }();
        return finish(std::move(outcome));
    }

    Result<std::optional<Caller>> find_caller(std::string_view hash) override {
        KORVANE_ASSIGN(auto rows, query("SELECT c.pair_id, c.side, p.alert_kind, p.alert_url FROM credentials c "
                                        "JOIN pairs p ON p.id = c.pair_id WHERE c.hash = $1 AND p.revoked_ms IS NULL",
                                        {bytes(hash)}));
        if (PQntuples(rows.get()) == 0) return std::optional<Caller>{};
        Caller caller;
        caller.pair = PQgetvalue(rows.get(), 0, 0);
        caller.side = std::string_view(PQgetvalue(rows.get(), 0, 1)) == "1" ? Side::phone : Side::desktop;
        caller.alert.kind = kind_of(PQgetvalue(rows.get(), 0, 2));
        caller.alert.url = PQgetvalue(rows.get(), 0, 3);
        return std::optional<Caller>{std::move(caller)};
    }

    Result<Posted> post(const Caller& from, std::string_view envelope, std::int64_t now_ms, std::int64_t expires_ms,
                        std::size_t cap) override {
        const auto to = number(static_cast<std::int64_t>(other(from.side)));
        KORVANE_TRY(command("BEGIN"));
        auto outcome = [&]() -> Result<Posted> {
            // The pair's row lock orders every post to its mailboxes, across instances.
            KORVANE_ASSIGN(auto locked, query("SELECT 1 FROM pairs WHERE id = $1 AND revoked_ms IS NULL FOR UPDATE",
                                              {text(from.pair)}));
            if (PQntuples(locked.get()) == 0)
                return fail(FailureCode::storage, "The relay database failed.", "post to a revoked pair");
            KORVANE_TRY(query("DELETE FROM envelopes WHERE pair_id = $1 AND side = $2 AND expires_ms <= $3",
                              {text(from.pair), to, number(now_ms)}));
            KORVANE_ASSIGN(auto count, query("SELECT count(*) FROM envelopes WHERE pair_id = $1 AND side = $2",
                                             {text(from.pair), to}));
            const auto held = static_cast<std::size_t>(std::stoll(PQgetvalue(count.get(), 0, 0)));
            if (held >= cap) {
                // A full mailbox makes room by dropping its oldest envelopes: a phone that was
                // away wants the newest first, and stale ones are refused anyway.
                KORVANE_TRY(
                    query("DELETE FROM envelopes WHERE id IN (SELECT id FROM envelopes WHERE pair_id = $1 "
                          "AND side = $2 ORDER BY id LIMIT $3)",
                          {text(from.pair), to, number(static_cast<std::int64_t>(held - cap + 1))}));
            }
            KORVANE_TRY(query("INSERT INTO envelopes(pair_id, side, expires_ms, body) VALUES($1, $2, $3, $4)",
                              {text(from.pair), to, number(expires_ms), text(envelope)}));
            return Posted::queued;
        }();
        return finish(std::move(outcome));
    }

    Result<std::vector<std::string>> fetch(const Caller& to, std::int64_t now_ms, std::size_t max) override {
        // One statement: the rows it takes are deleted in the same transaction, and rows another
        // fetch holds are skipped rather than handed out twice.
        KORVANE_ASSIGN(auto rows,
                       query("DELETE FROM envelopes WHERE id IN (SELECT id FROM envelopes WHERE pair_id = $1 AND "
                             "side = $2 AND expires_ms > $3 ORDER BY id LIMIT $4 FOR UPDATE SKIP LOCKED) "
                             "RETURNING id, body",
                             {text(to.pair), number(static_cast<std::int64_t>(to.side)), number(now_ms),
                              number(static_cast<std::int64_t>(max))}));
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
        KORVANE_ASSIGN(auto rows, query("DELETE FROM envelopes WHERE expires_ms <= $1", {number(now_ms)}));
        return static_cast<std::size_t>(std::stoull(PQcmdTuples(rows.get())));
    }

    Result<void> add_pair(const NewPair& pair) override {
        KORVANE_TRY(command("BEGIN"));
        auto outcome = [&]() -> Result<void> {
            KORVANE_TRY(query("INSERT INTO pairs(id, created_ms, alert_kind, alert_url) VALUES($1, $2, $3, $4)",
                              {text(pair.pair), number(pair.created_ms), text(kind_text(pair.alert.kind)),
                               pair.alert.kind == AlertTarget::Kind::webhook ? text(pair.alert.url) : null()}));
            for (auto [hash, side] : {std::pair{std::string_view(pair.desktop_hash), Side::desktop},
                                      std::pair{std::string_view(pair.phone_hash), Side::phone}})
                KORVANE_TRY(query("INSERT INTO credentials(hash, pair_id, side) VALUES($1, $2, $3)",
                                  {bytes(hash), text(pair.pair), number(static_cast<std::int64_t>(side))}));
            return ok();
        }();
        return finish(std::move(outcome));
    }

    Result<Replaced> replace_credential(const Caller& who, std::string_view old_hash,
                                        std::string_view new_hash) override {
        KORVANE_TRY(command("BEGIN"));
        auto outcome = [&]() -> Result<Replaced> {
            if (new_hash != old_hash) {
                KORVANE_ASSIGN(auto taken, query("SELECT 1 FROM credentials WHERE hash = $1", {bytes(new_hash)}));
                if (PQntuples(taken.get()) != 0) return Replaced::in_use;
            }
            KORVANE_ASSIGN(
                auto updated,
                query("UPDATE credentials SET hash = $2 WHERE hash = $1 AND pair_id = $3 AND side = $4",
                      {bytes(old_hash), bytes(new_hash), text(who.pair), number(static_cast<std::int64_t>(who.side))}));
            if (std::string_view(PQcmdTuples(updated.get())) == "0") return Replaced::gone;
            return Replaced::replaced;
        }();
        return finish(std::move(outcome));
    }

    Result<bool> revoke(std::string_view pair) override {
        KORVANE_TRY(command("BEGIN"));
        auto outcome = [&]() -> Result<bool> {
            KORVANE_ASSIGN(auto marked, query("UPDATE pairs SET revoked_ms = $2 WHERE id = $1 AND revoked_ms IS NULL",
                                              {text(pair), number(now_ms())}));
            if (std::string_view(PQcmdTuples(marked.get())) == "0") return false;
            KORVANE_TRY(query("DELETE FROM credentials WHERE pair_id = $1", {text(pair)}));
            KORVANE_TRY(query("DELETE FROM envelopes WHERE pair_id = $1", {text(pair)}));
            return true;
        }();
        return finish(std::move(outcome));
    }

    Result<bool> set_alert(std::string_view pair, const AlertTarget& alert) override {
        KORVANE_ASSIGN(auto rows,
                       query("UPDATE pairs SET alert_kind = $2, alert_url = $3 WHERE id = $1 AND revoked_ms IS NULL",
                             {text(pair), text(kind_text(alert.kind)),
                              alert.kind == AlertTarget::Kind::webhook ? text(alert.url) : null()}));
        return std::string_view(PQcmdTuples(rows.get())) != "0";
    }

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
    Failure failure(std::string_view what) const {
        std::string cause = std::string(what) + ": " + PQerrorMessage(conn_);
        while (!cause.empty() && cause.back() == '\n') cause.pop_back();
        return fail(FailureCode::storage, "The relay database failed.", cause);
    }

    // A connection the server dropped (restart, failover) is re-established on the next call; a
    // call in flight when it dropped fails, and its transaction never committed.
    Result<void> connected() {
        if (PQstatus(conn_) == CONNECTION_OK) return ok();
        PQreset(conn_);
        if (PQstatus(conn_) != CONNECTION_OK) return failure("reconnect");
        return ok();
    }

    Result<Rows> query(const std::string& sql, const std::vector<Param>& params) {
        KORVANE_TRY(connected());
        std::vector<const char*> values;
        std::vector<int> lengths, formats;
        for (const auto& p : params) {
            values.push_back(p.null ? nullptr : p.value.c_str());
            lengths.push_back(static_cast<int>(p.value.size()));
            formats.push_back(p.binary ? 1 : 0);
        }
        Rows rows(PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(),
                               lengths.data(), formats.data(), 0),
                  &PQclear);
        const auto status = rows ? PQresultStatus(rows.get()) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return failure(sql.substr(0, 48));
        return rows;
    }

    Result<void> command(const std::string& sql) {
        KORVANE_TRY(connected());
        Rows rows(PQexec(conn_, sql.c_str()), &PQclear);
        const auto status = rows ? PQresultStatus(rows.get()) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return failure(sql.substr(0, 48));
        return ok();
    }

    // Commits when the work succeeded, rolls back otherwise; a failed commit is the call's failure.
    template <class T>
    Result<T> finish(Result<T> outcome) {
        if (!outcome) {
            if (PQstatus(conn_) == CONNECTION_OK) {
                Rows rows(PQexec(conn_, "ROLLBACK"), &PQclear);
            }
            return outcome;
        }
        if (auto committed = command("COMMIT"); !committed) return committed.failure();
        return outcome;
    }

    PGconn* conn_;
};

}  // namespace

bool is_postgres_url(std::string_view database) {
    return database.starts_with("postgresql://") || database.starts_with("postgres://");
}

Result<std::unique_ptr<MailStore>> open_postgres_store(const std::string& url) {
    // The URL may hold a password: it is never logged or repeated in a message.
    const std::array<const char*, 4> keys = {"connect_timeout", "application_name", "dbname", nullptr};
    const std::array<const char*, 4> values = {"5", "korvane-relay", url.c_str(), nullptr};
    PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 1);
    if (conn == nullptr) return fail(FailureCode::storage, "Cannot open the relay database.", "out of memory");
    if (PQstatus(conn) != CONNECTION_OK) {
        std::string cause = PQerrorMessage(conn);
        while (!cause.empty() && cause.back() == '\n') cause.pop_back();
        PQfinish(conn);
        return fail(FailureCode::storage, "Cannot reach the relay's PostgreSQL database.", cause);
    }
    Rows quiet(PQexec(conn, "SET client_min_messages = warning"), &PQclear);
    auto store = std::make_unique<PostgresStore>(conn);
    KORVANE_TRY(store->migrate());
    return std::unique_ptr<MailStore>(std::move(store));
}

Result<std::unique_ptr<MailStore>> open_store(const std::string& database) {
    if (is_postgres_url(database)) return open_postgres_store(database);
    constexpr std::string_view sqlite_prefix = "sqlite:";
    if (database.starts_with(sqlite_prefix)) return open_sqlite_store(database.substr(sqlite_prefix.size()));
    return open_sqlite_store(database);
}

}  // namespace korvane::relay
