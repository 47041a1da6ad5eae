// Small RAII wrappers over the SQLite C API: prepared statements, transactions that roll back
// unless committed, and script execution. Failures carry SQLite's own message (the cause) and
// its result code as a FailureCode; each subsystem turns that cause into its own sentence (see
// with_prefix / with_message), keeping the code. Shared by the desktop's store and the relay.
// The connection is opened without SQLite's mutex: use these only while holding the store lock.
// StatementCache keeps prepared statements for reuse; it too is used only under that lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace korvane::sql {

// What a caller may branch on for an SQLite result code (primary or extended): busy or locked,
// a constraint, a corrupt file (or not a database), a full disk; anything else is "storage".
FailureCode failure_code(int sqlite_code);

// Runs every statement of `script` in order (sqlite3_exec); stops at the first failure.
Result<void> exec(sqlite3* db, std::string_view script);

class StatementCache;

namespace detail {
// A statement kept by a StatementCache; finalized when the last owner lets go of it.
struct CachedStatement {
    explicit CachedStatement(sqlite3_stmt* handle) : stmt(handle) {}
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;
    ~CachedStatement();

    sqlite3_stmt* stmt;
    bool in_use = false;  // lent out as a Statement right now
};
}  // namespace detail

// One prepared statement. Binds are chained and never fail on the spot: the first bind failure
// is kept and reported by the next step()/run(). Parameters are numbered from 1, columns from 0.
// A statement lent by a StatementCache goes back to it (reset, bindings cleared) when destroyed.
class Statement {
public:
    static Result<Statement> prepare(sqlite3* db, std::string_view sql);

    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, std::int64_t value);
    template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, std::int64_t>) Statement& bind(int index, I value) {
        return bind(index, static_cast<std::int64_t>(value));
    }
    Statement& bind(int index, std::span<const std::uint8_t> blob);
    Statement& bind(int index, const std::vector<std::uint8_t>& blob) {
        return bind(index, std::span<const std::uint8_t>(blob));
    }
    Statement& bind_null(int index);
    Statement& bind(int index, std::nullopt_t) { return bind_null(index); }
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind_null(index);
    }

    // Binds the arguments to parameters 1, 2, 3… in order.
    template <class... Args>
    Statement& bind_all(const Args&... args) {
        int index = 0;
        (bind(++index, args), ...);
        return *this;
    }

    // One step: true when a row is available, false when the statement is done.
    Result<bool> step();
    // Steps until done, skipping any rows (for INSERT, UPDATE, DELETE, DDL and pragmas).
    Result<void> run();
    // Rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
    std::int64_t changes() const;
    // Makes the statement ready to run again and clears its bindings.
    void reset();

    // Column readers for the current row. NULL reads as "", 0 or an empty blob.
    bool is_null(int column) const;
    std::string column_text(int column) const;
    // The text without a copy, valid until the next step or reset.
    std::string_view column_view(int column) const;
    std::int64_t column_int64(int column) const;
    std::vector<std::uint8_t> column_blob(int column) const;
    std::optional<std::string> column_optional_text(int column) const;
    std::optional<std::int64_t> column_optional_int64(int column) const;

    // Steps once and reads column 0 of the row, failing when there is no row.
    Result<std::string> scalar_text();
    Result<std::int64_t> scalar_int64();

    sqlite3_stmt* handle() const { return stmt_; }

private:
    friend class StatementCache;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Statement(sqlite3* db, std::shared_ptr<detail::CachedStatement> lease)
        : db_(db), stmt_(lease->stmt), lease_(std::move(lease)) {}
    void note_bind(int rc);
    // Finalizes an own statement or hands a lent one back to its cache.
    void release();

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    std::string bind_error_;
    std::shared_ptr<detail::CachedStatement> lease_;  // set when lent by a cache
};

// Prepared statements of one connection kept for reuse, keyed by their SQL text: preparing is
// the largest part of running a short statement. prepare() lends the kept statement; while it
// is lent, the same text is prepared afresh (nested use). At most kCapacity texts are kept;
// further texts are prepared each time. Failures are never kept; a kept statement whose tables
// changed is prepared again by SQLite at its next step (and fails there if they are gone, with
// SQLite's cause, where a fresh prepare would have failed). Use under the store lock, and
// destroy the cache before closing its connection: a statement still lent at that moment is
// finalized when its Statement is destroyed.
class StatementCache {
public:
    static constexpr std::size_t kCapacity = 128;

    explicit StatementCache(sqlite3* db) : db_(db) {}
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    // Same results and failures as Statement::prepare.
    Result<Statement> prepare(std::string_view sql);

    std::size_t size() const { return entries_.size(); }
    sqlite3* connection() const { return db_; }

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    sqlite3* db_;
    std::unordered_map<std::string, std::shared_ptr<detail::CachedStatement>, TextHash, std::equal_to<>> entries_;
};

// A transaction that rolls back when it ends without a successful commit().
class Transaction {
public:
    enum class Mode { Deferred, Immediate };

    static Result<Transaction> begin(sqlite3* db, Mode mode = Mode::Deferred);
    // The same, running BEGIN and COMMIT as statements kept by `cache` (of the same connection).
    static Result<Transaction> begin(StatementCache& cache, Mode mode = Mode::Deferred);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    Result<void> commit();

private:
    Transaction(sqlite3* db, StatementCache* cache) : db_(db), cache_(cache) {}
    sqlite3* db_ = nullptr;  // null once committed or moved from
    StatementCache* cache_ = nullptr;
};

// Prepares, binds the arguments in order and runs one statement.
template <class... Args>
Result<void> run(sqlite3* db, std::string_view sql, const Args&... args) {
    auto stmt = Statement::prepare(db, sql);
    if (!stmt) return stmt.failure();
    return stmt->bind_all(args...).run();
}

// Rewrites a failure as `prefix` followed by its cause; a value passes unchanged.
template <class T>
Result<T> with_prefix(Result<T>&& result, std::string_view prefix) {
    if (result) return std::move(result);
    const Failure& f = result.failure();
    return fail(f.code, std::string(prefix) + f.message, f.cause.empty() ? f.message : f.cause);
}

// Replaces a failure's cause by a fixed sentence; a value passes unchanged.
template <class T>
Result<T> with_message(Result<T>&& result, std::string_view sentence) {
    if (result) return std::move(result);
    const Failure& f = result.failure();
    return fail(f.code, std::string(sentence), f.cause.empty() ? f.message : f.cause);
}

}  // namespace korvane::sql
