// The embedded backend: one SQLite file in WAL mode, on the desktop's SQL wrappers (checked
// binds, transactions that roll back unless committed, a statement cache). Credentials are
// looked up by the hash of their text through the primary key, so no secret is ever compared
// byte by byte here. A failure keeps SQLite's code: busy and full differ from corrupt.
#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <optional>
#include <span>

#include "sql/sql.hpp"
#include "store.hpp"

namespace korvane::relay {

// Any value other than desktop names "phone".
std::string_view side_name(Side side) { return side == Side::desktop ? "desktop" : "phone"; }

namespace {

// Each entry moves the schema one `user_version` up; applied in order inside one transaction.
constexpr std::array<std::string_view, 2> kMigrations = {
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
)sql",
    // Web Push: the relay's one VAPID key and each pair's phone subscription (push_store.cpp).
    R"sql(
CREATE TABLE vapid_key(
  id INTEGER PRIMARY KEY CHECK (id = 1),
  private_key BLOB NOT NULL CHECK (length(private_key) = 32),
  created_ms INTEGER NOT NULL
);
CREATE TABLE push_subscriptions(
  pair_id TEXT PRIMARY KEY REFERENCES pairs(id),
  endpoint TEXT NOT NULL,
  p256dh BLOB NOT NULL CHECK (length(p256dh) = 65),
  auth BLOB NOT NULL CHECK (length(auth) = 16),
  created_ms INTEGER NOT NULL
) WITHOUT ROWID;
)sql"};

// Every failure of the store carries this one sentence. What differs between failures travels in
// the code and the cause.
constexpr std::string_view kFailed = "The relay database failed.";

// The relay's sentence for a failure of the wrappers, keeping SQLite's code and, as the cause,
// what was being done and SQLite's message.
Failure failed(const Failure& f, std::string_view what) {
    // The cause is `what`, a colon, then the wrapper's cause, or its message when the cause is
    // empty. The code passes through unchanged, so a caller can still tell busy or full from
    // corrupt.
    return fail(f.code, std::string(kFailed), std::string(what) + ": " + (f.cause.empty() ? f.message : f.cause));
}

// Reinterprets the same characters as unsigned bytes without copying, so a hash binds as a BLOB.
// SQLite never finds a TEXT value equal to a BLOB, and the credentials table stores BLOBs. The
// span is valid only while `text` is.
std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Maps an alert kind to the two texts that the pairs table's CHECK allows.
std::string_view kind_text(AlertTarget::Kind kind) { return kind == AlertTarget::Kind::webhook ? "webhook" : "none"; }

// Anything but "webhook" reads back as none.
AlertTarget::Kind kind_of(std::string_view text) {
    return text == "webhook" ? AlertTarget::Kind::webhook : AlertTarget::Kind::none;
}

// Declares `var` as the result of `expr` and returns the relay's failure for it. (`var` is a
// name being declared, which parentheses would break.)
// NOLINTBEGIN(bugprone-macro-parentheses)
#define RELAY_SQL(var, expr, what) \
    auto var = (expr);             \
    if (!var) return failed(var.failure(), what)
// NOLINTEND(bugprone-macro-parentheses)

class SqliteStore final : public MailStore {
public:
    // Takes ownership of an already opened connection and builds the statement cache on it in
    // place.
    explicit SqliteStore(sqlite3* db) : db_(db), cache_(std::in_place, db) {}
    // sqlite3_close refuses with SQLITE_BUSY, and leaves the connection open, while prepared
    // statements remain unfinalized; hence the reset first.
    ~SqliteStore() override {
        cache_.reset();  // statements go before their connection
        sqlite3_close(db_);
    }
    // Copies are refused: two objects would close the same connection.
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    Result<void> init() {
        // A locked database is retried for up to 5000 ms before a call fails busy. WAL lets
        // readers go on while one writer commits, and synchronous=NORMAL syncs less often in that
        // mode. foreign_keys is per connection and off by default in SQLite, so without it the
        // REFERENCES clauses would not be enforced. Migration runs after these, on the same
        // connection.
        sqlite3_busy_timeout(db_, 5000);
        for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"}) {
            RELAY_SQL(done, sql::exec(db_, pragma), pragma);
        }
        return migrate();
    }

    // The hash is bound as raw bytes and is the table's primary key, so one step reads the single
    // possible row. Joining pairs with revoked_ms IS NULL makes a revoked credential answer
    // nullopt exactly like an unknown one.
    Result<std::optional<Caller>> find_caller(std::string_view hash) override {
        RELAY_SQL(s,
                  prepare("SELECT c.pair_id, c.side, p.alert_kind, p.alert_url FROM credentials c "
                          "JOIN pairs p ON p.id = c.pair_id WHERE c.hash = ?1 AND p.revoked_ms IS NULL"),
                  "prepare lookup");
        RELAY_SQL(row, s->bind(1, bytes(hash)).step(), "lookup");
        if (!*row) return std::optional<Caller>{};
        Caller caller;
        caller.pair = s->column_text(0);
        // Side 1 is the phone; every other stored value reads as desktop, though the column's
        // CHECK allows only 0 and 1.
        caller.side = s->column_int64(1) == 1 ? Side::phone : Side::desktop;
        caller.alert.kind = kind_of(s->column_view(2));
        caller.alert.url = s->column_text(3);
        return std::optional<Caller>{std::move(caller)};
    }

    // Runs purge, count, trim and insert in one immediate transaction, so the count it trims by is
    // still true when the new envelope goes in. An early return rolls it all back. The envelope
    // goes to the mailbox of the side opposite the sender, and expired envelopes there are purged
    // first so they never take room under the cap.
    Result<Posted> post(const Caller& from, std::string_view envelope, std::int64_t now_ms, std::int64_t expires_ms,
                        std::size_t cap) override {
        const auto to = static_cast<std::int64_t>(other(from.side));
        RELAY_SQL(tx, begin(), "begin");
        {
            RELAY_SQL(purge, prepare("DELETE FROM envelopes WHERE pair_id = ?1 AND side = ?2 AND expires_ms <= ?3"),
                      "prepare purge mailbox");
            RELAY_SQL(done, purge->bind_all(from.pair, to, now_ms).run(), "purge mailbox");
        }
        {
            RELAY_SQL(count, prepare("SELECT count(*) FROM envelopes WHERE pair_id = ?1 AND side = ?2"),
                      "prepare count mailbox");
            RELAY_SQL(held, count->bind_all(from.pair, to).scalar_int64(), "count mailbox");
            const auto count_held = static_cast<std::size_t>(*held);
            if (count_held >= cap) {
                // A full mailbox makes room by dropping its oldest envelopes: a phone that was
                // away wants the newest first, and stale ones are refused anyway.
                RELAY_SQL(drop,
                          prepare("DELETE FROM envelopes WHERE id IN (SELECT id FROM envelopes WHERE pair_id = ?1 "
                                  "AND side = ?2 ORDER BY id LIMIT ?3)"),
                          "prepare drop oldest envelope");
                // Example: with cap 256 and 258 live envelopes held, this drops the 3 oldest,
                // leaving 255, and the insert brings the mailbox back to 256. Because count_held
                // >= cap here, count_held - cap + 1 cannot underflow.
                RELAY_SQL(done, drop->bind_all(from.pair, to, static_cast<std::int64_t>(count_held - cap + 1)).run(),
                          "drop oldest envelope");
            }
        }
        {
            RELAY_SQL(insert, prepare("INSERT INTO envelopes(pair_id, side, expires_ms, body) VALUES(?1, ?2, ?3, ?4)"),
                      "prepare queue envelope");
            RELAY_SQL(done, insert->bind_all(from.pair, to, expires_ms, envelope).run(), "queue envelope");
        }
        RELAY_SQL(done, tx->commit(), "commit");
        return Posted::queued;
    }

    // Reads and deletes inside one immediate transaction, so a failure before commit returns an
    // error and leaves every envelope queued. Rows come in id order. `last` stays -1 when nothing
    // is read, including when `max` is 0, and then nothing is deleted.
    Result<std::vector<std::string>> fetch(const Caller& to, std::int64_t now_ms, std::size_t max) override {
        const auto side = static_cast<std::int64_t>(to.side);
        RELAY_SQL(tx, begin(), "begin");
        std::vector<std::string> out;
        std::int64_t last = -1;
        {
            RELAY_SQL(select,
                      prepare("SELECT id, body FROM envelopes WHERE pair_id = ?1 AND side = ?2 AND expires_ms > ?3 "
                              "ORDER BY id LIMIT ?4"),
                      "prepare read mailbox");
            select->bind_all(to.pair, side, now_ms, static_cast<std::int64_t>(max));
            for (;;) {
                RELAY_SQL(row, select->step(), "read mailbox");
                if (!*row) break;
                last = select->column_int64(0);
                out.push_back(select->column_text(1));
            }
        }
        // Example: ids 3 (expired), 5 and 7 with max 2 read 5 and 7. The delete up to 7 removes 3
        // as well, while an envelope with a higher id stays.
        if (last >= 0) {
            // Everything up to the last one read goes: the fetched ones and any expired among them.
            RELAY_SQL(remove, prepare("DELETE FROM envelopes WHERE pair_id = ?1 AND side = ?2 AND id <= ?3"),
                      "prepare empty mailbox");
            RELAY_SQL(done, remove->bind_all(to.pair, side, last).run(), "empty mailbox");
        }
        RELAY_SQL(done, tx->commit(), "commit");
        return out;
    }

    // A single statement, atomic on its own, so no transaction is opened. An envelope whose expiry
    // equals `now_ms` counts as expired here, matching fetch, which reads only expires_ms >
    // now_ms. The count is the rows this delete removed.
    Result<std::size_t> purge_expired(std::int64_t now_ms) override {
        RELAY_SQL(s, prepare("DELETE FROM envelopes WHERE expires_ms <= ?1"), "prepare purge");
        RELAY_SQL(done, s->bind(1, now_ms).run(), "purge");
        return static_cast<std::size_t>(s->changes());
    }

    // The pair row goes in first: credentials reference pairs, and with foreign keys on, a
    // credential naming a missing pair is refused. A repeated pair id, a hash already held, or a
    // hash that is not 32 bytes fails an insert. The return before commit then rolls back the
    // whole pair, so either the pair and both credentials exist or none do.
    Result<void> add_pair(const NewPair& pair) override {
        RELAY_SQL(tx, begin(), "begin");
        {
            RELAY_SQL(insert,
                      prepare("INSERT INTO pairs(id, created_ms, alert_kind, alert_url) VALUES(?1, ?2, ?3, ?4)"),
                      "prepare add pair");
            std::optional<std::string> url;
            // Only a webhook target's URL is passed on, so a none target stores no URL.
            if (pair.alert.kind == AlertTarget::Kind::webhook) url = pair.alert.url;
            RELAY_SQL(done, insert->bind_all(pair.pair, pair.created_ms, kind_text(pair.alert.kind), url).run(),
                      "add pair");
        }
        for (auto [hash, side] : {std::pair{std::string_view(pair.desktop_hash), Side::desktop},
                                  std::pair{std::string_view(pair.phone_hash), Side::phone}}) {
            RELAY_SQL(cred, prepare("INSERT INTO credentials(hash, pair_id, side) VALUES(?1, ?2, ?3)"),
                      "prepare add credential");
            RELAY_SQL(done,
                      cred->bind(1, bytes(hash)).bind(2, pair.pair).bind(3, static_cast<std::int64_t>(side)).run(),
                      "add credential");
        }
        RELAY_SQL(done, tx->commit(), "commit");
        return ok();
    }

    // When the hashes differ, an explicit look-up answers in_use instead of letting the UPDATE hit
    // the primary key and fail. With equal hashes the check is skipped, since the caller's own row
    // holds the hash. The UPDATE still matches that row and SQLite counts it as changed, so the
    // call answers replaced. The UPDATE also requires the same pair and side, so a credential
    // revoked or replaced meanwhile matches nothing and answers gone.
    Result<Replaced> replace_credential(const Caller& who, std::string_view old_hash,
                                        std::string_view new_hash) override {
        RELAY_SQL(tx, begin(), "begin");
        if (new_hash != old_hash) {
            RELAY_SQL(taken, prepare("SELECT count(*) FROM credentials WHERE hash = ?1"), "prepare find credential");
            RELAY_SQL(held, taken->bind(1, bytes(new_hash)).scalar_int64(), "find credential");
            if (*held != 0) return Replaced::in_use;  // nothing changed: the rollback costs nothing
        }
        {
            RELAY_SQL(update,
                      prepare("UPDATE credentials SET hash = ?2 WHERE hash = ?1 AND pair_id = ?3 AND side = ?4"),
                      "prepare replace credential");
            RELAY_SQL(done,
                      update->bind(1, bytes(old_hash))
                          .bind(2, bytes(new_hash))
                          .bind(3, who.pair)
                          .bind(4, static_cast<std::int64_t>(who.side))
                          .run(),
                      "replace credential");
            if (update->changes() == 0) return Replaced::gone;
        }
        RELAY_SQL(done, tx->commit(), "commit");
        return Replaced::replaced;
    }

    // revoked_ms is set only when still unset, so an unknown or already revoked pair answers
    // false. The pair row itself stays, so listings still show it as revoked. Its credentials and
    // queued envelopes are deleted in the same transaction.
    Result<bool> revoke(std::string_view pair) override {
        RELAY_SQL(tx, begin(), "begin");
        {
            RELAY_SQL(mark, prepare("UPDATE pairs SET revoked_ms = ?2 WHERE id = ?1 AND revoked_ms IS NULL"),
                      "prepare revoke");
            RELAY_SQL(done, mark->bind_all(pair, now()).run(), "revoke");
            if (mark->changes() == 0) return false;  // nothing changed: the rollback costs nothing
        }
        for (std::string_view text :
             {"DELETE FROM credentials WHERE pair_id = ?1", "DELETE FROM envelopes WHERE pair_id = ?1"}) {
            RELAY_SQL(s, prepare(text), "prepare revoke");
            RELAY_SQL(done, s->bind(1, pair).run(), "revoke");
        }
        RELAY_SQL(done, tx->commit(), "commit");
        return true;
    }

    // One UPDATE, so no transaction. Zero changed rows means the pair is unknown or revoked.
    Result<bool> set_alert(std::string_view pair, const AlertTarget& alert) override {
        RELAY_SQL(s, prepare("UPDATE pairs SET alert_kind = ?2, alert_url = ?3 WHERE id = ?1 AND revoked_ms IS NULL"),
                  "prepare set alert");
        std::optional<std::string> url;
        if (alert.kind == AlertTarget::Kind::webhook) url = alert.url;
        RELAY_SQL(done, s->bind_all(pair, kind_text(alert.kind), url).run(), "set alert");
        return s->changes() > 0;
    }

    // Counts only envelopes still live at `now_ms`, per mailbox: side 0 is what waits for the
    // desktop, side 1 what waits for the phone. Revoked pairs are listed too, with their mailboxes
    // emptied by revoke. Ordering by id after created_ms keeps pairs created in the same
    // millisecond in a stable order.
    Result<std::vector<PairSummary>> pairs(std::int64_t now_ms) override {
        RELAY_SQL(
            s,
            prepare("SELECT p.id, p.created_ms, p.revoked_ms IS NOT NULL, p.alert_kind, "
                    "(SELECT count(*) FROM envelopes e WHERE e.pair_id = p.id AND e.side = 0 AND e.expires_ms > ?1), "
                    "(SELECT count(*) FROM envelopes e WHERE e.pair_id = p.id AND e.side = 1 AND e.expires_ms > ?1) "
                    "FROM pairs p ORDER BY p.created_ms, p.id"),
            "prepare list pairs");
        s->bind(1, now_ms);
        std::vector<PairSummary> out;
        for (;;) {
            RELAY_SQL(row, s->step(), "list pairs");
            if (!*row) break;
            out.push_back(PairSummary{s->column_text(0), s->column_int64(1), s->column_int64(2) != 0,
                                      kind_of(s->column_view(3)), static_cast<std::size_t>(s->column_int64(4)),
                                      static_cast<std::size_t>(s->column_int64(5))});
        }
        return out;
    }

private:
    // Wall-clock milliseconds since the system clock's epoch, used for the revocation time.
    static std::int64_t now() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    Result<sql::Statement> prepare(std::string_view text) { return cache_->prepare(text); }
    // Immediate mode takes SQLite's write lock at BEGIN, so a transaction that reads and then
    // writes cannot fail busy halfway when upgrading its lock.
    Result<sql::Transaction> begin() { return sql::Transaction::begin(*cache_, sql::Transaction::Mode::Immediate); }

    // Runs directly on the connection rather than through the cache. A new file reads user_version
    // 0 and gets every script; a file at version 1 gets only the second. Each script sets its own
    // user_version, and all run in one transaction, so a failure leaves version and schema as they
    // were. A version above the number of scripts is refused without being touched.
    Result<void> migrate() {
        std::int64_t version = 0;
        {
            RELAY_SQL(s, sql::Statement::prepare(db_, "PRAGMA user_version"), "read schema version");
            RELAY_SQL(v, s->scalar_int64(), "read schema version");
            version = *v;
        }
        if (version > static_cast<std::int64_t>(kMigrations.size()))
            return fail(FailureCode::storage, "The relay database was written by a newer korvane-relay.",
                        "user_version " + std::to_string(version));
        if (version == static_cast<std::int64_t>(kMigrations.size())) return ok();
        RELAY_SQL(tx, sql::Transaction::begin(db_, sql::Transaction::Mode::Immediate), "begin migration");
        for (auto v = version; v < static_cast<std::int64_t>(kMigrations.size()); ++v) {
            const std::string script = std::string(kMigrations[static_cast<std::size_t>(v)]) +
                                       "\nPRAGMA user_version = " + std::to_string(v + 1) + ";";
            RELAY_SQL(done, sql::exec(db_, script), "migrate to " + std::to_string(v + 1));
        }
        RELAY_SQL(done, tx->commit(), "commit migration");
        return ok();
    }

    // Owned; closed by the destructor.
    sqlite3* db_;
    // Optional so the destructor can destroy it before closing db_.
    std::optional<sql::StatementCache> cache_;
};

#undef RELAY_SQL

}  // namespace

Result<std::unique_ptr<MailStore>> open_sqlite_store(const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
    }
    // The file holds credential hashes and queued envelopes: only its owner reads it.
    const mode_t old_mask = ::umask(077);
    sqlite3* db = nullptr;
    // The umask of 077 around the open makes a newly created file owner-only (0600), and the
    // previous mask is restored right after. NOMUTEX drops SQLite's per-connection locking, which
    // relies on the store being used from one thread at a time.
    const int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    ::umask(old_mask);
    if (rc != SQLITE_OK) {
        // sqlite3_open_v2 can return a handle even on failure, carrying the error message, and
        // that handle must still be closed. A null handle means SQLite could not allocate one.
        std::string cause = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return fail(sql::failure_code(rc), "Cannot open the relay database.", path.string() + ": " + cause);
    }
    auto store = std::make_unique<SqliteStore>(db);
    // If init fails, the store's destructor closes the connection.
    if (auto r = store->init(); !r) return r.failure();
    return std::unique_ptr<MailStore>(std::move(store));
}

}  // namespace korvane::relay
