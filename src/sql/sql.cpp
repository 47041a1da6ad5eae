// RAII wrappers over the SQLite C API. Callers hold the store lock.
#include "sql/sql.hpp"

#include <sqlite3.h>

#include <utility>

namespace korvane::sql {

// The low eight bits of an SQLite result code are its primary code, so an extended code such as
// SQLITE_CONSTRAINT_UNIQUE maps to constraint just as plain SQLITE_CONSTRAINT does.
FailureCode failure_code(int rc) {
    switch (rc & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return FailureCode::busy;
        case SQLITE_CONSTRAINT:
            return FailureCode::constraint;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return FailureCode::corrupt;
        case SQLITE_FULL:
            return FailureCode::full;
        default:
            return FailureCode::storage;
    }
}

namespace {

// SQLite's message for the connection's most recent failure, or the text of the code.
std::string cause(sqlite3* db, int rc) {
    // The connection's message is used only when its latest error has the same primary code as rc.
    // Otherwise the message could belong to an earlier call, so the generic text for rc is used
    // instead; a null db always gets the generic text.
    if (db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff)) return sqlite3_errmsg(db);
    return sqlite3_errstr(rc);
}

// A failure whose sentence is SQLite's message, with SQLite's code carried into the failure's.
Failure sqlite_failure(int rc, std::string why) {
    // Message and cause start as the same text. Subsystems later rewrite the message with
    // with_prefix or with_message, while the cause keeps SQLite's own words.
    std::string cause = why;
    return fail(failure_code(rc), std::move(why), std::move(cause));
}

// Prepares exactly one statement; `flags` are sqlite3_prepare_v3's.
Result<sqlite3_stmt*> prepare_one(sqlite3* db, std::string_view sql, unsigned flags) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &stmt, &tail);
    if (rc != SQLITE_OK) {
        // Finalizing is harmless when the statement stayed null.
        sqlite3_finalize(stmt);
        return sqlite_failure(rc, cause(db, rc));
    }
    // Text holding only whitespace or comments prepares without error but yields no statement. It
    // is refused here so that no caller ever gets a null handle.
    if (stmt == nullptr) return fail("The statement is empty.");
    // A second statement in the text would be silently ignored; refuse it instead.
    std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
    if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
        sqlite3_finalize(stmt);
        return fail("Only one statement can be prepared at a time.");
    }
    return stmt;
}

}  // namespace

Result<void> exec(sqlite3* db, std::string_view script) {
    // sqlite3_exec wants a terminated string.
    std::string text(script);
    char* message = nullptr;
    int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return ok();
    // SQLite's own message is preferred over cause(); it is allocated by SQLite and must be
    // released with sqlite3_free, which accepts null.
    std::string why = message != nullptr ? std::string(message) : cause(db, rc);
    sqlite3_free(message);
    return sqlite_failure(rc, std::move(why));
}

namespace detail {
// This runs when the last shared owner lets go, either the cache's map entry or a Statement still
// holding the lease.
CachedStatement::~CachedStatement() { sqlite3_finalize(stmt); }
}  // namespace detail

Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
    // Flags 0: the statement is owned by the returned Statement and finalized by release().
    auto stmt = prepare_one(db, sql, 0);
    if (!stmt) return stmt.failure();
    return Statement(db, *stmt);
}

Result<Statement> StatementCache::prepare(std::string_view sql) {
    // The transparent hash and std::equal_to<> let a string_view be looked up without building a
    // std::string.
    auto found = entries_.find(sql);
    if (found != entries_.end()) {
        auto& entry = found->second;
        // A lent statement has an open cursor and bindings of its own. A nested user of the same
        // text therefore gets a separate, uncached statement.
        if (entry->in_use) return Statement::prepare(db_, sql);
        entry->in_use = true;
        return Statement(db_, entry);
    }
    // There is no eviction: once 128 texts are kept, any new text is prepared and finalized on
    // each use.
    if (entries_.size() >= kCapacity) return Statement::prepare(db_, sql);
    auto stmt = prepare_one(db_, sql, SQLITE_PREPARE_PERSISTENT);
    // A failed prepare returns before the map is touched, so failures are never cached.
    if (!stmt) return stmt.failure();
    auto entry = std::make_shared<detail::CachedStatement>(*stmt);
    entries_.emplace(std::string(sql), entry);
    // It is marked lent before being handed out, so a second prepare of this text takes the fresh
    // path.
    entry->in_use = true;
    return Statement(db_, std::move(entry));
}

// The source's stmt_ becomes null and its lease empty, so its destructor only finalizes null,
// which does nothing.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      bind_error_(std::move(other.bind_error_)),
      lease_(std::move(other.lease_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The statement this object already holds is finalized or returned to its cache before the
        // other's is taken over.
        release();
        db_ = other.db_;
        stmt_ = std::exchange(other.stmt_, nullptr);
        bind_error_ = std::move(other.bind_error_);
        lease_ = std::move(other.lease_);
    }
    return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
    if (lease_) {
        // Back to the cache as if freshly prepared; the statement ends any read it holds.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        lease_->in_use = false;
        lease_.reset();  // finalizes it when the cache is already gone
    } else {
        sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
}

// Only the first failure is kept; later failures are ignored until reset() clears it.
void Statement::note_bind(int rc) {
    if (rc != SQLITE_OK && bind_error_.empty()) bind_error_ = cause(db_, rc);
}

Statement& Statement::bind(int index, std::string_view text) {
    // A non-null pointer even for "" so that the value is an empty text, not NULL.
    const char* data = text.data() != nullptr ? text.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may end right after the
    // bind.
    note_bind(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    note_bind(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::span<const std::uint8_t> blob) {
    static const std::uint8_t empty = 0;
    // A null data pointer would bind NULL. Pointing at a static byte with size 0 makes the value a
    // zero-length blob.
    const void* data = blob.data() != nullptr ? blob.data() : &empty;
    note_bind(sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bind_null(int index) {
    note_bind(sqlite3_bind_null(stmt_, index));
    return *this;
}

Result<bool> Statement::step() {
    // A pending bind failure skips the step and is reported with the storage code. It keeps being
    // reported on every step until reset().
    if (!bind_error_.empty()) return fail(FailureCode::storage, bind_error_, bind_error_);
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    std::string why = cause(db_, rc);
    // Leaves the statement reusable after the failure.
    sqlite3_reset(stmt_);
    return sqlite_failure(rc, std::move(why));
}

Result<void> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return row.failure();
        if (!*row) return ok();
    }
}

std::int64_t Statement::changes() const { return sqlite3_changes64(db_); }

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    // Clearing the bind error makes a statement that failed to bind usable again, which loops that
    // rebind the same statement rely on.
    bind_error_.clear();
}

// This reads the current row, so it only means something after step() returned true.
bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::string Statement::column_text(int column) const {
    // The text is fetched before its byte count, so the count is the length of the text form.
    // Copying by length keeps any embedded NUL bytes.
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    if (text == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string_view Statement::column_view(int column) const {
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    if (text == nullptr) return {};
    return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::vector<std::uint8_t> Statement::column_blob(int column) const {
    // SQLite also returns null for a zero-length blob, so both NULL and an empty blob read as an
    // empty vector.
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    if (data == nullptr) return {};
    return std::vector<std::uint8_t>(data, data + sqlite3_column_bytes(stmt_, column));
}

std::optional<std::string> Statement::column_optional_text(int column) const {
    // Checking is_null first tells NULL apart from an empty string, which column_text alone cannot
    // do.
    if (is_null(column)) return std::nullopt;
    return column_text(column);
}

std::optional<std::int64_t> Statement::column_optional_int64(int column) const {
    if (is_null(column)) return std::nullopt;
    return column_int64(column);
}

Result<std::string> Statement::scalar_text() {
    // Only the first row is read; any further rows stay pending until reset or release.
    auto row = step();
    if (!row) return row.failure();
    if (!*row) return fail("The query returned no row.");
    return column_text(0);
}

Result<std::int64_t> Statement::scalar_int64() {
    auto row = step();
    if (!row) return row.failure();
    if (!*row) return fail("The query returned no row.");
    return column_int64(0);
}

namespace {
constexpr const char* begin_sql(Transaction::Mode mode) {
    // IMMEDIATE takes the write lock at BEGIN, while DEFERRED waits until the first write.
    return mode == Transaction::Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED";
}
}  // namespace

Result<Transaction> Transaction::begin(sqlite3* db, Mode mode) {
    auto begun = exec(db, begin_sql(mode));
    if (!begun) return begun.failure();
    // A null cache makes commit() run COMMIT through exec.
    return Transaction(db, nullptr);
}

Result<Transaction> Transaction::begin(StatementCache& cache, Mode mode) {
    auto stmt = cache.prepare(begin_sql(mode));
    if (!stmt) return stmt.failure();
    // The lent BEGIN statement goes back to the cache when this function returns. The transaction
    // stays open because it belongs to the connection.
    auto begun = stmt->run();
    if (!begun) return begun.failure();
    return Transaction(cache.connection(), &cache);
}

// The source's db_ is set to null, so only the new owner can roll back.
Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)), cache_(other.cache_) {}

Transaction::~Transaction() {
    // SQLite may already have rolled back on its own (e.g. after a full disk); then there is
    // nothing left to undo.
    if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Result<void> Transaction::commit() {
    Result<void> done = ok();
    if (cache_ != nullptr) {
        auto stmt = cache_->prepare("COMMIT");
        // A failed COMMIT, for example while the database is busy, leaves the transaction open.
        done = stmt ? stmt->run() : stmt.failure();
    } else {
        done = exec(db_, "COMMIT");
    }
    if (!done) return done;  // still open: the destructor rolls it back
    // A null db_ turns the destructor's rollback into a no-op.
    db_ = nullptr;
    return ok();
}

}  // namespace korvane::sql
