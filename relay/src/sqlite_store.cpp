// The embedded backend: one SQLite file in WAL mode. Credentials are looked up by the hash of
// their text through the primary key, so no secret is ever compared byte by byte here.
#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <map>

#include "store.hpp"

namespace korvane::relay {

std::string_view side_name(Side side) { return side == Side::desktop ? "desktop" : "phone"; }

namespace {

// Each entry moves the schema one `user_version` up; applied in order inside one transaction.
constexpr std::array<std::string_view, 1> kMigrations = {
    R"sql(
CREATE TABLE pairs(
  id TEXT PRIMARY KEY,
  created_ms INTEGER NOT NULL,
  revoked_ms INTEGER,
  alert_kind TEXT NOT NULL DEFAULT 'none' CHECK (alert_kind IN ('none', 'webhook')),
  alert_url TEXT
) WITHOUT ROWID;
CREATE TABLE credentials(
  hash BLOB PRIMARY KEY CHECK (length(hash) = 32),
  pair_id TEXT NOT NULL REFERENCES pairs(id),
  side INTEGER NOT NULL CHECK (side IN (0, 1)),
  UNIQUE (pair_id, side)
) WITHOUT ROWID;
CREATE TABLE envelopes(
  id INTEGER PRIMARY KEY,
  pair_id TEXT NOT NULL,
  side INTEGER NOT NULL,
  expires_ms INTEGER NOT NULL,
  body TEXT NOT NULL
);
CREATE INDEX envelopes_by_mailbox ON envelopes(pair_id, side, id);
CREATE INDEX envelopes_by_expiry ON envelopes(expires_ms);
)sql"};

Failure storage_failure(sqlite3* db, std::string_view what) {
    return fail(FailureCode::storage, "The relay database failed.",
                std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "no connection"));
}

// A prepared statement, reset after each use.
class Statement {
public:
    Statement(sqlite3* db, std::string_view sql) {
        if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt_,
                               nullptr) != SQLITE_OK)
            stmt_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Statement& bind(int i, std::string_view text) {
        sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        return *this;
    }
    Statement& bind_blob(int i, std::string_view bytes) {
        sqlite3_bind_blob(stmt_, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
        return *this;
    }
    Statement& bind(int i, std::int64_t value) {
        sqlite3_bind_int64(stmt_, i, value);
        return *this;
    }
    Statement& bind_null(int i) {
        sqlite3_bind_null(stmt_, i);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return sqlite3_step(stmt_); }
    std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
    bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
    std::string text(int col) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// Resets the statement when the scope ends, whatever path leaves it.
struct Using {
    explicit Using(Statement& s) : stmt(s) {}
    ~Using() { stmt.reset(); }
    Statement& stmt;
};

std::string_view kind_text(AlertTarget::Kind kind) { return kind == AlertTarget::Kind::webhook ? "webhook" : "none"; }

AlertTarget::Kind kind_of(std::string_view text) {
    return text == "webhook" ? AlertTarget::Kind::webhook : AlertTarget::Kind::none;
}

class SqliteStore final : public MailStore {
public:
    explicit SqliteStore(sqlite3* db) : db_(db) {}
    ~SqliteStore() override {
        statements_.clear();
        sqlite3_close(db_);
    }

    Result<void> init() {
        KORVANE_TRY(exec("PRAGMA journal_mode=WAL"));
        KORVANE_TRY(exec("PRAGMA synchronous=NORMAL"));
        KORVANE_TRY(exec("PRAGMA foreign_keys=ON"));
        sqlite3_busy_timeout(db_, 5000);
        return migrate();
    }

    Result<std::optional<Caller>> find_caller(std::string_view hash) override {
        auto& s = statement(
            "SELECT c.pair_id, c.side, p.alert_kind, p.alert_url FROM credentials c JOIN pairs p ON p.id = c.pair_id "
            "WHERE c.hash = ?1 AND p.revoked_ms IS NULL");
        if (!s.ok()) return storage_failure(db_, "prepare lookup");
        Using use(s);
        s.bind_blob(1, hash);
        const int rc = s.step();
        if (rc == SQLITE_DONE) return std::optional<Caller>{};
        if (rc != SQLITE_ROW) return storage_failure(db_, "lookup");
        Caller caller;
        caller.pair = s.text(0);
        caller.side = s.integer(1) == 1 ? Side::phone : Side::desktop;
        caller.alert.kind = kind_of(s.text(2));
        caller.alert.url = s.text(3);
        return std::optional<Caller>{std::move(caller)};
    }

    Result<Posted> post(const Caller& from, std::string_view envelope, std::int64_t now_ms, std::int64_t expires_ms,
                        std::size_t cap) override {
        const auto to = static_cast<std::int64_t>(other(from.side));
        KORVANE_TRY(begin());
        auto outcome = [&]() -> Result<Posted> {
            auto& purge = statement("DELETE FROM envelopes WHERE pair_id = ?1 AND side = ?2 AND expires_ms <= ?3");
            {
                Using use(purge);
                purge.bind(1, from.pair).bind(2, to).bind(3, now_ms);
                if (purge.step() != SQLITE_DONE) return storage_failure(db_, "purge mailbox");
            }
            auto& count = statement("SELECT count(*) FROM envelopes WHERE pair_id = ?1 AND side = ?2");
            {
                Using use(count);
                count.bind(1, from.pair).bind(2, to);
                if (count.step() != SQLITE_ROW) return storage_failure(db_, "count mailbox");
                const auto held = static_cast<std::size_t>(count.integer(0));
                if (held >= cap) {
                    // A full mailbox makes room by dropping its oldest envelopes: a phone that
                    // was away wants the newest first, and stale ones are refused anyway.
                    auto& drop = statement(
                        "DELETE FROM envelopes WHERE id IN (SELECT id FROM envelopes WHERE pair_id = ?1 AND side = ?2 "
                        "ORDER BY id LIMIT ?3)");
                    Using dropping(drop);
                    drop.bind(1, from.pair).bind(2, to).bind(3, static_cast<std::int64_t>(held - cap + 1));
                    if (drop.step() != SQLITE_DONE) return storage_failure(db_, "drop oldest envelope");
                }
            }
            auto& insert = statement("INSERT INTO envelopes(pair_id, side, expires_ms, body) VALUES(?1, ?2, ?3, ?4)");
            Using use(insert);
            insert.bind(1, from.pair).bind(2, to).bind(3, expires_ms).bind(4, envelope);
            if (insert.step() != SQLITE_DONE) return storage_failure(db_, "queue envelope");
            return Posted::queued;
        }();
        KORVANE_TRY(finish(outcome.has_value()));
        return outcome;
    }

    Result<std::vector<std::string>> fetch(const Caller& to, std::int64_t now_ms, std::size_t max) override {
        const auto side = static_cast<std::int64_t>(to.side);
        KORVANE_TRY(begin());
        auto outcome = [&]() -> Result<std::vector<std::string>> {
            std::vector<std::string> out;
            std::int64_t last = -1;
            {
                auto& select = statement(
                    "SELECT id, body FROM envelopes WHERE pair_id = ?1 AND side = ?2 AND expires_ms > ?3 "
                    "ORDER BY id LIMIT ?4");
                Using use(select);
                select.bind(1, to.pair).bind(2, side).bind(3, now_ms).bind(4, static_cast<std::int64_t>(max));
                int rc;
                while ((rc = select.step()) == SQLITE_ROW) {
                    last = select.integer(0);
                    out.push_back(select.text(1));
                }
                if (rc != SQLITE_DONE) return storage_failure(db_, "read mailbox");
            }
            if (last >= 0) {
                // Everything up to the last one read goes: the fetched ones and any expired among them.
                auto& remove = statement("DELETE FROM envelopes WHERE pair_id = ?1 AND side = ?2 AND id <= ?3");
                Using use(remove);
                remove.bind(1, to.pair).bind(2, side).bind(3, last);
                if (remove.step() != SQLITE_DONE) return storage_failure(db_, "empty mailbox");
            }
            return out;
        }();
        KORVANE_TRY(finish(outcome.has_value()));
        return outcome;
    }

    Result<std::size_t> purge_expired(std::int64_t now_ms) override {
        auto& s = statement("DELETE FROM envelopes WHERE expires_ms <= ?1");
        Using use(s);
        s.bind(1, now_ms);
        if (s.step() != SQLITE_DONE) return storage_failure(db_, "purge");
        return static_cast<std::size_t>(sqlite3_changes(db_));
    }

    Result<void> add_pair(const NewPair& pair) override {
        KORVANE_TRY(begin());
        auto outcome = [&]() -> Result<void> {
            auto& insert = statement("INSERT INTO pairs(id, created_ms, alert_kind, alert_url) VALUES(?1, ?2, ?3, ?4)");
            {
                Using use(insert);
                insert.bind(1, pair.pair).bind(2, pair.created_ms).bind(3, kind_text(pair.alert.kind));
                if (pair.alert.kind == AlertTarget::Kind::webhook)
                    insert.bind(4, pair.alert.url);
                else
                    insert.bind_null(4);
                if (insert.step() != SQLITE_DONE) return storage_failure(db_, "add pair");
            }
            auto& cred = statement("INSERT INTO credentials(hash, pair_id, side) VALUES(?1, ?2, ?3)");
            for (auto [hash, side] : {std::pair{std::string_view(pair.desktop_hash), Side::desktop},
                                      std::pair{std::string_view(pair.phone_hash), Side::phone}}) {
                Using use(cred);
                cred.bind_blob(1, hash).bind(2, pair.pair).bind(3, static_cast<std::int64_t>(side));
                if (cred.step() != SQLITE_DONE) return storage_failure(db_, "add credential");
            }
            return ok();
        }();
        KORVANE_TRY(finish(outcome.has_value()));
        return outcome;
    }

    Result<bool> revoke(std::string_view pair) override {
        KORVANE_TRY(begin());
        auto outcome = [&]() -> Result<bool> {
            auto& mark = statement("UPDATE pairs SET revoked_ms = ?2 WHERE id = ?1 AND revoked_ms IS NULL");
            {
                Using use(mark);
                mark.bind(1, pair).bind(2, now());
                if (mark.step() != SQLITE_DONE) return storage_failure(db_, "revoke");
                if (sqlite3_changes(db_) == 0) return false;
            }
            for (std::string_view sql :
                 {"DELETE FROM credentials WHERE pair_id = ?1", "DELETE FROM envelopes WHERE pair_id = ?1"}) {
                auto& s = statement(sql);
                Using use(s);
                s.bind(1, pair);
                if (s.step() != SQLITE_DONE) return storage_failure(db_, "revoke");
            }
            return true;
        }();
        KORVANE_TRY(finish(outcome.has_value()));
        return outcome;
    }

    Result<bool> set_alert(std::string_view pair, const AlertTarget& alert) override {
        auto& s = statement("UPDATE pairs SET alert_kind = ?2, alert_url = ?3 WHERE id = ?1 AND revoked_ms IS NULL");
        Using use(s);
        s.bind(1, pair).bind(2, kind_text(alert.kind));
        if (alert.kind == AlertTarget::Kind::webhook)
            s.bind(3, alert.url);
        else
            s.bind_null(3);
        if (s.step() != SQLITE_DONE) return storage_failure(db_, "set alert");
        return sqlite3_changes(db_) > 0;
    }

    Result<std::vector<PairSummary>> pairs(std::int64_t now_ms) override {
        auto& s = statement(
            "SELECT p.id, p.created_ms, p.revoked_ms IS NOT NULL, p.alert_kind, "
            "(SELECT count(*) FROM envelopes e WHERE e.pair_id = p.id AND e.side = 0 AND e.expires_ms > ?1), "
            "(SELECT count(*) FROM envelopes e WHERE e.pair_id = p.id AND e.side = 1 AND e.expires_ms > ?1) "
            "FROM pairs p ORDER BY p.created_ms, p.id");
        Using use(s);
        s.bind(1, now_ms);
        std::vector<PairSummary> out;
        int rc;
        while ((rc = s.step()) == SQLITE_ROW) {
            out.push_back(PairSummary{s.text(0), s.integer(1), s.integer(2) != 0, kind_of(s.text(3)),
                                      static_cast<std::size_t>(s.integer(4)), static_cast<std::size_t>(s.integer(5))});
        }
        if (rc != SQLITE_DONE) return storage_failure(db_, "list pairs");
        return out;
    }

private:
    static std::int64_t now() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    Result<void> exec(const char* sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
            std::string cause = std::string(sql).substr(0, 40) + ": " + (message ? message : "");
            sqlite3_free(message);
            return fail(FailureCode::storage, "The relay database failed.", cause);
        }
        return ok();
    }

    Statement& statement(std::string_view sql) {
        auto it = statements_.find(sql);
        if (it == statements_.end())
            it = statements_.emplace(std::string(sql), std::make_unique<Statement>(db_, sql)).first;
        return *it->second;
    }

    Result<void> begin() {
        auto& s = statement("BEGIN IMMEDIATE");
        Using use(s);
        if (s.step() != SQLITE_DONE) return storage_failure(db_, "begin");
        return ok();
    }

    Result<void> finish(bool commit) {
        auto& s = statement(commit ? "COMMIT" : "ROLLBACK");
        Using use(s);
        if (s.step() != SQLITE_DONE) {
            if (commit) {
                auto& rollback = statement("ROLLBACK");
                Using use_rollback(rollback);
                rollback.step();
            }
            return storage_failure(db_, commit ? "commit" : "rollback");
        }
        return ok();
    }

    Result<void> migrate() {
        std::int64_t version = 0;
        {
            Statement s(db_, "PRAGMA user_version");
            if (!s.ok() || s.step() != SQLITE_ROW) return storage_failure(db_, "read schema version");
            version = s.integer(0);
        }
        if (version > static_cast<std::int64_t>(kMigrations.size()))
            return fail(FailureCode::storage, "The relay database was written by a newer korvane-relay.",
                        "user_version " + std::to_string(version));
        if (version == static_cast<std::int64_t>(kMigrations.size())) return ok();
        KORVANE_TRY(exec("BEGIN IMMEDIATE"));
        for (auto v = version; v < static_cast<std::int64_t>(kMigrations.size()); ++v) {
            const std::string sql = std::string(kMigrations[static_cast<std::size_t>(v)]) +
                                    "\nPRAGMA user_version = " + std::to_string(v + 1) + ";";
            if (auto r = exec(sql.c_str()); !r) {
                (void)exec("ROLLBACK");
                return r;
            }
        }
        return exec("COMMIT");
    }

    sqlite3* db_;
    std::map<std::string, std::unique_ptr<Statement>, std::less<>> statements_;
};

}  // namespace

Result<std::unique_ptr<MailStore>> open_sqlite_store(const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
    }
    // The file holds credential hashes and queued envelopes: only its owner reads it.
    const mode_t old_mask = ::umask(077);
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    ::umask(old_mask);
    if (rc != SQLITE_OK) {
        std::string cause = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return fail(FailureCode::storage, "Cannot open the relay database.", path.string() + ": " + cause);
    }
    auto store = std::make_unique<SqliteStore>(db);
    if (auto r = store->init(); !r) return r.failure();
    return std::unique_ptr<MailStore>(std::move(store));
}

}  // namespace korvane::relay
