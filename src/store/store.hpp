// Store: the one connection to "protection.db", opened, configured and migrated to schema
// version 3. The connection has no SQLite mutex: use a Store from one thread at a time, which
// the application guarantees by sharing it only as a SharedStore (one Guarded lock).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded.hpp"
#include "core/result.hpp"
#include "store/sql.hpp"

struct sqlite3;

namespace korvane {

// The current schema version, kept in SQLite's user_version header.
inline constexpr int kSchemaVersion = 3;

class Store {
public:
    // Opens (creating if missing) the database file and migrates it to kSchemaVersion.
    // Fails with "This database was created by a newer version. Upgrade the application." for a
    // file above that version (left untouched), otherwise with
    // "Local database operation failed: " followed by the cause.
    static Result<Store> open(const std::filesystem::path& file);

    Store(Store&& other) noexcept;
    Store& operator=(Store&& other) noexcept;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store();

    // The main database file as SQLite reports it; absent for a database without a file.
    std::optional<std::string> database_path() const;

    // The raw connection, for the sql:: wrappers.
    sqlite3* handle() const { return db_; }

    // Shorthands for the wrappers on this connection; failures carry SQLite's cause.
    Result<sql::Statement> prepare(std::string_view sql) const { return sql::Statement::prepare(db_, sql); }
    Result<sql::Transaction> begin(sql::Transaction::Mode mode = sql::Transaction::Mode::Deferred) const {
        return sql::Transaction::begin(db_, mode);
    }
    Result<void> exec(std::string_view script) const { return sql::exec(db_, script); }

private:
    explicit Store(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

// The application's shared handle: the one Store behind the one store lock.
using SharedStore = std::shared_ptr<Guarded<Store>>;

// Expires every permission request still "pending" or "ready" (start-up, and every change that
// voids a grant). Fails with "Local storage operation failed.".
Result<void> expire_all_permissions(Store& store);

}  // namespace korvane
