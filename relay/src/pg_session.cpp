/*
 * Opens one libpq connection and runs statements on it, turning every status other than command-OK
 * or tuples-OK into a storage Failure that carries the server's message. query() and command()
 * first call connected(), which resets a dropped connection, so a call can succeed after an
 * earlier one failed.
 */
#include "pg_session.hpp"

#include <array>

namespace korvane::relay::pg {

namespace {

// libpq error messages end with a newline; stripping it keeps the failure detail on one line.
std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace

std::string column_bytes(const PGresult* rows, int row, int column) {
    const auto* raw = reinterpret_cast<const unsigned char*>(PQgetvalue(rows, row, column));
    std::size_t length = 0;
    // A bytea value arrives in escaped text form; a failed decode yields an empty string.
    unsigned char* decoded = PQunescapeBytea(raw, &length);
    if (decoded == nullptr) return {};
    std::string out(reinterpret_cast<const char*>(decoded), length);
    PQfreemem(decoded);
    return out;
}

Result<std::unique_ptr<Session>> Session::connect(const std::string& url) {
    const std::array<const char*, 4> keys = {"connect_timeout", "application_name", "dbname", nullptr};
    const std::array<const char*, 4> values = {"5", "korvane-relay", url.c_str(), nullptr};
    // expand_dbname is 1, so the URL passed as dbname is expanded into its own connection
    // settings.
    PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 1);
    if (conn == nullptr) return fail(FailureCode::storage, "Cannot open the relay database.", "out of memory");
    if (PQstatus(conn) != CONNECTION_OK) {
        std::string cause = trimmed(PQerrorMessage(conn));
        PQfinish(conn);
        return fail(FailureCode::storage, "Cannot reach the relay's PostgreSQL database.", cause);
    }
    // The result is freed at once and a failure here is ignored; the setting only keeps server
    // notices below warning out of the client.
    Rows quiet(PQexec(conn, "SET client_min_messages = warning"), &PQclear);
    return std::make_unique<Session>(conn);
}

Failure Session::failure(std::string_view what) const {
    // Only the statement's first 48 characters go into the detail, never its parameter values.
    return fail(FailureCode::storage, "The relay database failed.",
                trimmed(std::string(what) + ": " + PQerrorMessage(conn_)));
}

// A call in flight when the connection dropped fails, and its transaction never committed.
Result<void> Session::connected() {
    if (PQstatus(conn_) == CONNECTION_OK) return ok();
    // PQreset reconnects with the parameters of the original connect.
    PQreset(conn_);
    if (PQstatus(conn_) != CONNECTION_OK) return failure("reconnect");
    return ok();
}

void Session::rollback() {
    // On a dropped connection there is nothing to roll back, since the server has already ended
    // that transaction.
    if (PQstatus(conn_) == CONNECTION_OK) Rows rows(PQexec(conn_, "ROLLBACK"), &PQclear);
}

Result<Rows> Session::query(const std::string& sql, const std::vector<Param>& params) {
    KORVANE_TRY(connected());
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const auto& p : params) {
        // A null pointer sends SQL NULL; the lengths matter only for binary parameters, since text
        // values are read up to their terminating NUL.
        values.push_back(p.null ? nullptr : p.value.c_str());
        lengths.push_back(static_cast<int>(p.value.size()));
        formats.push_back(p.binary ? 1 : 0);
    }
    Rows rows(PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(), lengths.data(),
                           formats.data(), 0),
              &PQclear);
    const auto status = rows ? PQresultStatus(rows.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return failure(sql.substr(0, 48));
    return rows;
}

Result<void> Session::command(const std::string& sql) {
    KORVANE_TRY(connected());
    Rows rows(PQexec(conn_, sql.c_str()), &PQclear);
    const auto status = rows ? PQresultStatus(rows.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return failure(sql.substr(0, 48));
    return ok();
}

}  // namespace korvane::relay::pg
