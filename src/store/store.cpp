// Opening, configuring and migrating the database. The tables are their owners' (see schema.hpp).
// Each migration step runs in its own transaction, so a failed step leaves the last committed
// version and the next start resumes from there.
#include "store/store.hpp"

#include <sqlite3.h>

#include <utility>

#include "core/json.hpp"
#include "policy/records.hpp"
#include "store/schema.hpp"

namespace korvane {

namespace {

constexpr std::string_view kDbFailed = "Local database operation failed: ";
constexpr std::string_view kNewerVersion = "This database was created by a newer version. Upgrade the application.";

Result<void> migrate_step(sqlite3* db, int from) {
    if (from < 0 || from >= kSchemaVersion) return fail("no migration step from version " + std::to_string(from));
    KORVANE_ASSIGN(auto tx, sql::Transaction::begin(db));
    for (const SchemaPart& part : schema_parts())
        if (part.version == from + 1) KORVANE_TRY(sql::exec(db, part.script));
    // The one row of settings starts as the default policy.
    if (from == 0)
        KORVANE_TRY(sql::run(db, "INSERT INTO settings(id,payload) VALUES(1,?1)", dump(default_settings().to_json())));
    KORVANE_TRY(sql::exec(db, "PRAGMA user_version = " + std::to_string(from + 1)));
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

}  // namespace korvane
