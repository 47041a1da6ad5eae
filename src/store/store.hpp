// Store: the one connection to "protection.db", opened, configured and migrated to schema
// version 3. The connection has no SQLite mutex: use a Store from one thread at a time, which
// the application guarantees by sharing it only as a SharedStore (one Guarded lock). The Store
// keeps the statements it prepares for reuse (see sql::StatementCache), under that same lock.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded.hpp"
#include "core/result.hpp"
#include "sql/sql.hpp"

struct sqlite3;

namespace korvane {
namespace testing {
struct StoreAccess;
}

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

    // Shorthands for the wrappers on this connection; failures carry SQLite's cause. prepare()
    // lends a kept statement for this SQL text when it can (ready to bind, as if just prepared).
    Result<sql::Statement> prepare(std::string_view sql) const {
        return cache_ ? cache_->prepare(sql) : sql::Statement::prepare(db_, sql);
    }
    // Prepares (from the cache), binds the arguments in order and runs one statement.
    template <class... Args>
    Result<void> run(std::string_view sql, const Args&... args) const {
        auto stmt = prepare(sql);
        if (!stmt) return stmt.failure();
        return stmt->bind_all(args...).run();
    }
    Result<sql::Transaction> begin(sql::Transaction::Mode mode = sql::Transaction::Mode::Deferred) const {
        return cache_ ? sql::Transaction::begin(*cache_, mode) : sql::Transaction::begin(db_, mode);
    }
    Result<void> exec(std::string_view script) const { return sql::exec(db_, script); }

private:
    // The raw connection stays inside: the store's own operations and its tests use it.
    friend struct testing::StoreAccess;
    explicit Store(sqlite3* db);
    void close();

    sqlite3* db_ = nullptr;
    // Destroyed before the connection is closed; null in a moved-from Store.
    std::unique_ptr<sql::StatementCache> cache_;
};

// The application's shared handle: the one Store behind the one store lock.
using SharedStore = std::shared_ptr<Guarded<Store>>;

}  // namespace korvane
