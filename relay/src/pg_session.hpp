// One libpq connection and the few calls the PostgreSQL backends make on it: a statement with
// typed parameters (text, raw bytes or NULL; never spliced into the SQL), a plain command, and the
// end of a transaction that commits what succeeded and rolls back the rest. A connection the
// server dropped is re-established on the next call. Used from one thread at a time.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace korvane::relay::pg {

// One parameter: text, raw bytes (bytea) or SQL NULL.
struct Param {
    std::string value;
    bool binary = false;
    bool null = false;
};
inline Param text(std::string_view v) { return Param{std::string(v), false, false}; }
inline Param number(std::int64_t v) { return Param{std::to_string(v), false, false}; }
inline Param bytes(std::string_view v) { return Param{std::string(v), true, false}; }
inline Param null() { return Param{{}, false, true}; }

using Rows = std::unique_ptr<PGresult, decltype(&PQclear)>;

// A column's value as bytes (a bytea column arrives in its hex text form and is decoded).
std::string column_bytes(const PGresult* rows, int row, int column);

// The key of the transaction-scoped advisory lock held while the schema is checked and migrated
// and while the deployment's one-time values (the VAPID key) are made.
inline constexpr std::string_view kSetupLock = "7737007737007737";

class Session {
public:
    // Connects to a "postgresql://…" URL. The URL may hold a password: it is never logged or
    // repeated in a message.
    static Result<std::unique_ptr<Session>> connect(const std::string& url);

    explicit Session(PGconn* conn) : conn_(conn) {}
    ~Session() { PQfinish(conn_); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Result<Rows> query(const std::string& sql, const std::vector<Param>& params);
    Result<void> command(const std::string& sql);

    // Commits when the work succeeded, rolls back otherwise; a failed commit is the call's failure.
    template <class T>
    Result<T> finish(Result<T> outcome) {
        if (!outcome) {
            rollback();
            return outcome;
        }
        if (auto committed = command("COMMIT"); !committed) return committed.failure();
        return outcome;
    }

    // BEGIN, then `work`, then finish(): one transaction around one call.
    template <class F>
    auto transaction(F&& work) -> decltype(work()) {
        KORVANE_TRY(command("BEGIN"));
        return finish(work());
    }

private:
    Failure failure(std::string_view what) const;
    Result<void> connected();
    void rollback();

    PGconn* conn_;
};

}  // namespace korvane::relay::pg
