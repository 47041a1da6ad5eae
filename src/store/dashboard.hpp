// The dashboard's store operations: reading and saving the settings, the Snapshot, the
// simulator run, the user's decision on an event and clearing the simulator's allow rules.
// Call with the store lock held. Failures are the operation's own sentences or
// "Local database operation failed: " followed by the cause; a failed operation changes nothing.
#pragma once

#include <string_view>

#include "core/result.hpp"
#include "policy/records.hpp"
#include "store/store.hpp"

namespace korvane {

// The stored settings (not validated again).
Result<Settings> settings(Store& store);

// Every event newest first, the settings and the number of allow rules.
Result<Snapshot> snapshot(Store& store);

// Validates and saves the settings as received, and expires every pending or ready permission
// request: a policy change voids open grants.
Result<Snapshot> save_settings(Store& store, const Settings& value);

// Scores the fifteen scenarios under the current settings and allow rules and records them
// as simulated events, all or none.
Result<Snapshot> simulate(Store& store);

// Records the user's one decision on an event: the event, the allow rules and the decision log
// change together or not at all.
Result<Snapshot> decide(Store& store, std::string_view event_id, Choice choice);

// Removes every simulator allow rule.
Result<Snapshot> clear_allow_rules(Store& store);

}  // namespace korvane
