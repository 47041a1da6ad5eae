// The simulator's store operations: saving the settings, the Snapshot, the simulator run, the
// user's decision on an event and clearing the simulator's allow rules.
// Call them with the store lock held. Operations that answer with a Snapshot only copy its
// stored rows (StoredSnapshot); turn those into the answer after releasing the lock.
// Failures are the operation's own sentences or "Local database operation failed: " followed by
// the cause; a failed operation changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"
#include "core/result.hpp"
#include "policy/records.hpp"
#include "store/settings.hpp"
#include "store/store.hpp"

namespace korvane::practice {

// The rows of one Snapshot as they were stored, read in one go under the store lock.
struct StoredSnapshot {
    // The answer being built: `{"events":[` followed by each event's stored text and a comma.
    std::string text;
    // Where each event's stored text lies in `text`, newest first.
    struct Span {
        std::size_t offset;
        std::size_t length;
    };
    std::vector<Span> events;
    std::string settings;  // the stored settings payload
    std::uint64_t allow_rule_count = 0;
};

// The Snapshot's compact JSON text, exactly as writing the parsed Snapshot would give it.
// Stored event text that is already in that form is passed on as it is; any other is read and
// written again, and one that no longer reads fails the whole answer. No lock needed.
Result<JsonText> snapshot_json(StoredSnapshot&& stored);
// The same, as a value.
Result<Snapshot> snapshot_value(StoredSnapshot&& stored);

// Every event newest first, the settings and the number of allow rules.
Result<StoredSnapshot> snapshot(Store& store);

// Validates and saves the settings as received and runs `changed` in the same transaction (the
// caller passes the broker's expiry of every open grant: a policy change voids them).
Result<StoredSnapshot> save_settings(Store& store, const Settings& value, const PolicyChanged& changed);

// Scores the fifteen scenarios under the current settings and allow rules and records them
// as simulated events, all or none.
Result<StoredSnapshot> simulate(Store& store);

// Records the user's one decision on an event: the event, the allow rules and the decision log
// change together or not at all.
Result<StoredSnapshot> decide(Store& store, std::string_view event_id, Choice choice);

// Removes every simulator allow rule.
Result<StoredSnapshot> clear_allow_rules(Store& store);

}  // namespace korvane::practice
