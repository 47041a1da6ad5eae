// Opening, configuring and migrating the database; the complete schema lives here.
// Each migration step runs in its own transaction, so a failed step leaves the last committed
// version and the next start resumes from there.
#include "store/store.hpp"

#include <sqlite3.h>

#include <utility>

#include "core/json.hpp"
#include "policy/records.hpp"

namespace korvane {

namespace {

constexpr std::string_view kDbFailed = "Local database operation failed: ";
constexpr std::string_view kNewerVersion = "This database was created by a newer version. Upgrade the application.";

// Version 1: the user's policy, the dashboard's events, the simulator's allow rules and the
// decision log.
constexpr std::string_view kVersion1 = R"sql(
CREATE TABLE settings (
    id INTEGER PRIMARY KEY CHECK(id = 1),
    payload TEXT NOT NULL
);
CREATE TABLE events (
    id TEXT PRIMARY KEY,
    timestamp TEXT NOT NULL,
    payload TEXT NOT NULL
);
CREATE INDEX events_timestamp ON events(timestamp DESC);
CREATE TABLE allow_rules (
    agent TEXT NOT NULL,
    action TEXT NOT NULL,
    resource TEXT NOT NULL,
    PRIMARY KEY (agent, action, resource)
);
CREATE TABLE decisions (
    id INTEGER PRIMARY KEY,
    event_id TEXT NOT NULL REFERENCES events(id),
    timestamp TEXT NOT NULL,
    choice TEXT NOT NULL
);
PRAGMA user_version = 1;
)sql";

// Version 2: integrations and their permission requests and rules, monitoring.
constexpr std::string_view kVersion2 = R"sql(
CREATE TABLE integration_clients (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    token_hash TEXT NOT NULL UNIQUE,
    created_at TEXT NOT NULL,
    revoked INTEGER NOT NULL DEFAULT 0 CHECK(revoked IN (0,1))
);
CREATE TABLE permission_requests (
    id TEXT PRIMARY KEY,
    client_id TEXT NOT NULL REFERENCES integration_clients(id),
    request_key TEXT NOT NULL,
    fingerprint TEXT NOT NULL,
    created_at TEXT NOT NULL,
    expires_at INTEGER NOT NULL,
    state TEXT NOT NULL CHECK(state IN ('pending','ready','denied','expired','consumed')),
    payload TEXT NOT NULL,
    choice TEXT,
    UNIQUE(client_id,request_key)
);
CREATE INDEX permission_requests_time ON permission_requests(created_at DESC);
CREATE INDEX permission_requests_expiry ON permission_requests(state,expires_at);
CREATE TABLE integration_allow_rules (
    client_id TEXT NOT NULL REFERENCES integration_clients(id),
    kind TEXT NOT NULL,
    resource TEXT NOT NULL,
    file_count INTEGER NOT NULL,
    PRIMARY KEY (client_id,kind,resource,file_count)
);
CREATE TABLE observations (
    id INTEGER PRIMARY KEY,
    timestamp TEXT NOT NULL,
    payload TEXT NOT NULL
);
CREATE TABLE monitoring_config (
    id INTEGER PRIMARY KEY CHECK(id=1),
    payload TEXT NOT NULL
);
INSERT INTO monitoring_config(id,payload)
    VALUES(1,'{"agentNames":["claude.exe","codex.exe","cursor.exe","ollama.exe"]}');
PRAGMA user_version = 2;
)sql";

// Version 3: phone pairings and the receipts of accepted phone decisions.
constexpr std::string_view kVersion3 = R"sql(
CREATE TABLE phone_pairings (
    id TEXT PRIMARY KEY,
    desktop_id TEXT NOT NULL,
    phone_id TEXT NOT NULL,
    signing_key BLOB NOT NULL CHECK(length(signing_key)=65),
    active INTEGER NOT NULL DEFAULT 1 CHECK(active IN (0,1))
);
CREATE TABLE phone_receipts (
    decision_id TEXT PRIMARY KEY,
    pairing_id TEXT NOT NULL REFERENCES phone_pairings(id),
    request_id TEXT NOT NULL UNIQUE REFERENCES permission_requests(id),
    message_hash TEXT NOT NULL,
    receipt TEXT NOT NULL
);
PRAGMA user_version = 3;
)sql";

Result<void> migrate_step(sqlite3* db, int from) {
    KORVANE_ASSIGN(auto tx, sql::Transaction::begin(db));
    switch (from) {
        case 0:
            KORVANE_TRY(sql::exec(db, kVersion1));
            KORVANE_TRY(
                sql::run(db, "INSERT INTO settings(id,payload) VALUES(1,?1)", dump(default_settings().to_json())));
            break;
        case 1: {
            KORVANE_TRY(sql::exec(db, kVersion2));
            OJson config = OJson::object();
            config["agentNames"] = OJson::array({"claude", "codex", "Cursor", "ollama"});
            KORVANE_TRY(sql::run(db, "UPDATE monitoring_config SET payload=?1 WHERE id=1", dump(config)));
            break;
        }
        case 2:
            KORVANE_TRY(sql::exec(db, kVersion3));
            break;
        default:
            return fail("no migration step from version " + std::to_string(from));
    }
    return tx.commit();
}

// SQLite's user_version header; the statement is finished before anything else runs.
Result<std::int64_t> read_version(sqlite3* db) {
    KORVANE_ASSIGN(auto query, sql::Statement::prepare(db, "PRAGMA user_version"));
    return query.scalar_int64();
}

// Configures the fresh connection and brings it to the current version.
Result<void> configure_and_migrate(sqlite3* db) {
    if (int rc = sqlite3_busy_timeout(db, 5000); rc != SQLITE_OK) return fail(sqlite3_errstr(rc));
    // The version is read before the journal mode is set: switching to write-ahead logging
    // rewrites the file header, and a file from a newer version must stay untouched.
    KORVANE_ASSIGN(std::int64_t version, read_version(db));
    if (version > kSchemaVersion) return fail(FailureCode::newer_version, std::string(kNewerVersion));
    KORVANE_TRY(sql::exec(db, "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL;"));
    for (auto from = static_cast<int>(version); from < kSchemaVersion; ++from) KORVANE_TRY(migrate_step(db, from));
    return ok();
}

}  // namespace

Result<Store> Store::open(const std::filesystem::path& file) {
    const std::string name = file.string();
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(
        name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string why = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return fail(FailureCode::storage, std::string(kDbFailed) + why, why);
    }
    Store store(db);  // closes the connection on every failure below
    auto ready = configure_and_migrate(db);
    if (!ready) {
        if (ready.code() == FailureCode::newer_version) return ready.failure();
        const Failure& why = ready.failure();
        return fail(FailureCode::storage, std::string(kDbFailed) + why.message,
                    why.cause.empty() ? why.message : why.cause);
    }
    return store;
}

Store::Store(sqlite3* db) : db_(db), cache_(std::make_unique<sql::StatementCache>(db)) {}

Store::Store(Store&& other) noexcept : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Store& Store::operator=(Store&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

Store::~Store() { close(); }

void Store::close() {
    // Kept statements first: a connection with unfinalized statements would stay open.
    cache_.reset();
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

std::optional<std::string> Store::database_path() const {
    if (db_ == nullptr) return std::nullopt;
    const char* name = sqlite3_db_filename(db_, "main");
    if (name == nullptr || *name == '\0') return std::nullopt;
    return std::string(name);
}

Result<void> expire_open_permissions(Store& store, std::optional<std::int64_t> due_by,
                                     std::optional<std::string_view> client_id) {
    auto expired = store.run(
        "UPDATE permission_requests SET state='expired' WHERE state IN "
        "('pending','ready') AND (?1 IS NULL OR expires_at<=?1) AND "
        "(?2 IS NULL OR client_id=?2)",
        due_by, client_id);
    if (expired) return expired;
    return fail(FailureCode::storage, "Local storage operation failed.", expired.error());
}

Result<void> expire_all_permissions(Store& store) { return expire_open_permissions(store); }

}  // namespace korvane
