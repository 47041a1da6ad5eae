// Dashboard operations over the settings, events, allow_rules and decisions tables.
// Multi-statement operations run in one deferred transaction that rolls back unless committed.
#include "store/dashboard.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "policy/risk.hpp"
#include "policy/scenarios.hpp"
#include "store/sql.hpp"

namespace korvane {

namespace {

// Each failure message reads as this prefix followed by SQLite's or the JSON parser's cause, for
// example "Local database operation failed: database is locked".
constexpr std::string_view kDbFailed = "Local database operation failed: ";

// Turns a database or JSON cause into the dashboard's sentence.
template <class T>
Result<T> db(Result<T>&& result) {
    return sql::with_prefix(std::move(result), kDbFailed);
}

// The exact-rule key of an attempt: normalized agent, kind as JSON text, normalized resource.
struct RuleKey {
    std::string agent;
    std::string action;
    std::string resource;
};

// Rules are written in decide() and looked up in record_simulation() with this same key. Both
// sides are normalized identically, so they match.
RuleKey rule_key(const Attempt& attempt) {
    return RuleKey{normalize(attempt.agent), enum_json(attempt.kind), normalize(attempt.resource)};
}

// Each blocked entry is normalized again on every call; an empty list never blocks.
bool is_blocked(const Settings& settings, std::string_view agent) {
    const std::string key = normalize(agent);
    return std::any_of(settings.blocked_applications.begin(), settings.blocked_applications.end(),
                       [&](const std::string& blocked) { return normalize(blocked) == key; });
}

Result<std::uint64_t> allow_rule_count(Store& store) {
    KORVANE_ASSIGN(auto query, store.prepare("SELECT COUNT(*) FROM allow_rules"));
    KORVANE_ASSIGN(std::int64_t count, query.scalar_int64());
    // COUNT(*) is never negative, so the cast keeps the value.
    return static_cast<std::uint64_t>(count);
}

Result<std::vector<SecurityEvent>> all_events(Store& store) {
    // Newest events come first, and rowid orders events with equal timestamps, later inserts
    // first. A single payload that fails to parse fails the whole read.
    KORVANE_ASSIGN(auto query, store.prepare("SELECT payload FROM events ORDER BY timestamp DESC, rowid DESC"));
    std::vector<SecurityEvent> events;
    for (;;) {
        KORVANE_ASSIGN(bool row, query.step());
        if (!row) break;
        KORVANE_ASSIGN(auto event, from_json_text<SecurityEvent>(query.column_text(0)));
        events.push_back(std::move(event));
    }
    return events;
}

Result<Settings> read_settings(Store& store) {
    // Settings live in the single row with id 1; if that row is missing, scalar_text fails with
    // "The query returned no row."
    KORVANE_ASSIGN(auto query, store.prepare("SELECT payload FROM settings WHERE id=1"));
    KORVANE_ASSIGN(auto payload, query.scalar_text());
    return from_json_text<Settings>(payload);
}

Result<Snapshot> read_snapshot(Store& store) {
    Snapshot snap;
    KORVANE_ASSIGN(snap.events, all_events(store));
    KORVANE_ASSIGN(snap.allow_rule_count, allow_rule_count(store));
    KORVANE_ASSIGN(snap.settings, read_settings(store));
    return snap;
}

Result<void> record_simulation(Store& store, const Settings& current) {
    // All scenario events are inserted in one transaction, so any failure rolls every one of them
    // back.
    KORVANE_ASSIGN(auto tx, store.begin());
    KORVANE_ASSIGN(
        auto lookup,
        store.prepare("SELECT EXISTS(SELECT 1 FROM allow_rules WHERE agent=?1 AND action=?2 AND resource=?3)"));
    KORVANE_ASSIGN(auto insert, store.prepare("INSERT INTO events(id,timestamp,payload) VALUES(?1,?2,?3)"));
    const RuleEngine engine;
    for (auto& attempt : scenarios()) {
        Assessment assessment = engine.assess(attempt, current);
        const RuleKey key = rule_key(attempt);
        // The previous scalar_int64 left its row pending; reset() ends that read and clears the
        // old bindings before rebinding.
        lookup.reset();
        KORVANE_ASSIGN(std::int64_t matches, lookup.bind_all(key.agent, key.action, key.resource).scalar_int64());
        // A non-zero EXISTS result means an exact allow rule already covers this agent, action and
        // resource.
        PolicyDecision decision = policy(attempt, assessment, current, matches != 0);

        SecurityEvent event;
        KORVANE_ASSIGN(event.id, new_uuid());
        event.timestamp = now_rfc3339();
        event.attempt = std::move(attempt);
        event.assessment = std::move(assessment);
        event.outcome = decision.outcome;
        event.decision_reason = std::move(decision.reason);
        event.user_choice = std::nullopt;
        event.simulated = true;
        // The insert is prepared once before the loop and reset before each use, so it can be
        // bound again for every scenario.
        insert.reset();
        KORVANE_TRY(insert.bind_all(event.id, event.timestamp, dump(event.to_json())).run());
    }
    return tx.commit();
}

// The decision's effect on an event: new outcome and reason.
std::pair<Outcome, const char*> decided(Choice choice) {
    // Block, and any value outside the three cases, falls through to the blocked outcome.
    switch (choice) {
        case Choice::AllowOnce:
            return {Outcome::Allowed, "User allowed this simulated attempt only. Future attempts are scored again."};
        case Choice::AlwaysAllow:
            return {Outcome::Allowed, "User allowed this attempt and saved an exact agent/action/resource exception."};
        case Choice::Block:
            break;
    }
    return {Outcome::Blocked, "User blocked this simulated attempt and revoked any matching allow rule."};
}

}  // namespace

Result<Settings> settings(Store& store) { return db(read_settings(store)); }

Result<Snapshot> snapshot(Store& store) { return db(read_snapshot(store)); }

Result<Snapshot> save_settings(Store& store, const Settings& value) {
    // Validation runs before any database access, and its failure is returned without the database
    // prefix.
    KORVANE_TRY(validate(value));
    auto saved = [&]() -> Result<void> {
        KORVANE_ASSIGN(auto tx, store.begin());
        KORVANE_TRY(sql::run(store.handle(), "UPDATE settings SET payload=?1 WHERE id=1", dump(value.to_json())));
        // The settings update and the permission expiry share a transaction, so either both are
        // kept or neither is.
        KORVANE_TRY(expire_all_permissions(store));
        return tx.commit();
    }();
    KORVANE_TRY(db(std::move(saved)));
    return snapshot(store);
}

Result<Snapshot> simulate(Store& store) {
    // Settings are read before the simulation's transaction begins; scoring uses this copy.
    KORVANE_ASSIGN(auto current, settings(store));
    KORVANE_TRY(db(record_simulation(store, current)));
    return snapshot(store);
}

Result<Snapshot> decide(Store& store, std::string_view event_id, Choice choice) {
    KORVANE_ASSIGN(auto current, settings(store));
    KORVANE_ASSIGN(auto tx, db(store.begin()));

    KORVANE_ASSIGN(auto find, db(store.prepare("SELECT payload FROM events WHERE id=?1")));
    KORVANE_ASSIGN(bool found, db(find.bind(1, event_id).step()));
    // Returning here destroys the open transaction, which rolls back; nothing has been written at
    // this point.
    if (!found) return fail("Event not found.");
    KORVANE_ASSIGN(auto event, db(from_json_text<SecurityEvent>(find.column_text(0))));
    // Resetting ends the read on events before the same transaction writes to them.
    find.reset();

    if (event.user_choice)
        return fail("This event already has a user decision. Run another simulation to check a new attempt.");
    // Block is always accepted; only the two allow choices are refused for an application on the
    // blocked list.
    if (choice != Choice::Block && is_blocked(current, event.attempt.agent))
        return fail("Remove this application from the blocked list before allowing its actions.");

    const auto [outcome, reason] = decided(choice);
    event.outcome = outcome;
    event.user_choice = choice;
    event.decision_reason = reason;

    const RuleKey key = rule_key(event.attempt);
    if (choice == Choice::AlwaysAllow) {
        // OR IGNORE skips an insert that would violate a constraint instead of failing the whole
        // decision. AllowOnce leaves the rules untouched.
        KORVANE_TRY(
            db(sql::run(store.handle(), "INSERT OR IGNORE INTO allow_rules(agent,action,resource) VALUES(?1,?2,?3)",
                        key.agent, key.action, key.resource)));
    } else if (choice == Choice::Block) {
        KORVANE_TRY(db(sql::run(store.handle(), "DELETE FROM allow_rules WHERE agent=?1 AND action=?2 AND resource=?3",
                                key.agent, key.action, key.resource)));
    }
    KORVANE_TRY(
        db(sql::run(store.handle(), "UPDATE events SET payload=?1 WHERE id=?2", dump(event.to_json()), event_id)));
    // Each accepted decision also adds one row to decisions, holding the choice as JSON text.
    KORVANE_TRY(db(sql::run(store.handle(), "INSERT INTO decisions(event_id,timestamp,choice) VALUES(?1,?2,?3)",
                            event_id, now_rfc3339(), enum_json(choice))));
    KORVANE_TRY(db(tx.commit()));
    return snapshot(store);
}

Result<Snapshot> clear_allow_rules(Store& store) {
    // This is a single statement with no explicit transaction; a snapshot is taken afterwards.
    KORVANE_TRY(db(store.exec("DELETE FROM allow_rules")));
    return snapshot(store);
}

}  // namespace korvane
