// The practice commands over the simulator's store operations.
#include "practice/commands.hpp"

#include "practice/store_operations.hpp"

namespace korvane::practice {

namespace {

// Runs one store operation under the store lock and writes its Snapshot after releasing it.
template <class Operation>
Result<JsonText> answered(const SharedStore& shared, Operation operation) {
    // The lambda holds the lock guard, and the guard is destroyed when the lambda returns. The
    // store is therefore released before snapshot_json checks, copies or rewrites the event text.
    Result<StoredSnapshot> stored = [&]() -> Result<StoredSnapshot> {
        auto guard = shared->lock();
        // A guard that tests false means the lock cannot be had. The command then answers with the
        // fixed sentence and never touches the store.
        if (!guard) return fail(FailureCode::unavailable, kStoreUnavailable);
        return operation(**guard);
    }();
    if (!stored) return stored.failure();
    return snapshot_json(std::move(*stored));
}

}  // namespace

Result<JsonText> get_snapshot(const SharedStore& store) {
    return answered(store, [](Store& s) { return snapshot(s); });
}

Result<JsonText> run_simulation(const SharedStore& store) {
    return answered(store, [](Store& s) { return simulate(s); });
}

Result<JsonText> decide_event(const SharedStore& store, std::string_view id, Choice choice) {
    return answered(store, [&](Store& s) { return decide(s, id, choice); });
}

// This calls the Store& overload from store_operations, not this command of the same name.
Result<JsonText> save_settings(const SharedStore& store, const Settings& settings, const PolicyChanged& changed) {
    return answered(store, [&](Store& s) { return practice::save_settings(s, settings, changed); });
}

Result<JsonText> clear_allow_rules(const SharedStore& store) {
    return answered(store, [](Store& s) { return practice::clear_allow_rules(s); });
}

}  // namespace korvane::practice
