// Observation rows (bounded to 2000) and the single monitoring configuration row.
#include "monitor/storage.hpp"

#include "sql/sql.hpp"

namespace korvane::monitor {

namespace {

constexpr const char* kStorageFailed = "Local storage operation failed.";

// Any failure, database or JSON, is replaced by kStorageFailed, so callers never see the
// underlying cause.
template <class T>
Result<T> storage(Result<T>&& result) {
    return sql::with_message(std::move(result), kStorageFailed);
}

Result<std::vector<Observation>> read_observations(Store& store) {
    // Highest id first, capped at 300 rows.
    KORVANE_ASSIGN(auto stmt, store.prepare("SELECT payload FROM observations ORDER BY id DESC LIMIT 300"));
    std::vector<Observation> out;
    for (;;) {
        KORVANE_ASSIGN(bool row, stmt.step());
        if (!row) break;
        // One payload that fails the strict Observation reader ends the whole call with a failure.
        KORVANE_ASSIGN(auto observation, from_json_text<Observation>(stmt.column_text(0)));
        out.push_back(std::move(observation));
    }
    return out;
}

Result<MonitoringConfig> read_config(Store& store) {
    KORVANE_ASSIGN(auto stmt, store.prepare("SELECT payload FROM monitoring_config WHERE id=1"));
    KORVANE_ASSIGN(auto payload, stmt.scalar_text());
    // The payload is read strictly but not validated, so names saved earlier come back unchanged.
    return from_json_text<MonitoringConfig>(payload);
}

Result<void> write_batch(Store& store, const std::vector<Observation>& batch) {
    // An early return on any step below skips the commit, so none of the batch is stored.
    KORVANE_ASSIGN(auto transaction, store.begin());
    KORVANE_ASSIGN(auto insert, store.prepare("INSERT INTO observations(timestamp,payload) VALUES(?1,?2)"));
    for (const auto& observation : batch) {
        // The one prepared statement is reset before each row is bound and run.
        insert.reset();
        KORVANE_TRY(insert.bind_all(observation.timestamp, dump(observation.to_json())).run());
    }
    // Trimming happens in the same transaction: 1995 rows plus a batch of 10 make 2005, and the 5
    // lowest ids are deleted.
    KORVANE_TRY(store.run(
        "DELETE FROM observations WHERE id NOT IN (SELECT id FROM observations ORDER BY id DESC LIMIT 2000)"));
    return transaction.commit();
}

}  // namespace

Result<std::vector<Observation>> observations(Store& store) { return storage(read_observations(store)); }

Result<MonitoringConfig> monitoring_config(Store& store) { return storage(read_config(store)); }

Result<void> record_observations(Store& store, const std::vector<Observation>& batch) {
    return storage(write_batch(store, batch));
}

Result<void> save_monitoring_config(Store& store, const MonitoringConfig& config) {
    // Validation runs outside the storage() wrapper, so its own sentence reaches the caller
    // unchanged.
    KORVANE_TRY(config.validate());
    // An UPDATE only changes the existing row with id 1 and inserts none.
    return storage(store.run("UPDATE monitoring_config SET payload=?1 WHERE id=1", dump(config.to_json())));
}

}  // namespace korvane::monitor
