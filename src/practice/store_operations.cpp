// The simulator's store operations over the settings, events, allow_rules and decisions tables.
// Multi-statement operations run in one deferred transaction that rolls back unless committed.
#include "practice/store_operations.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "platform/large_buffer.hpp"
#include "policy/risk.hpp"
#include "policy/scenarios.hpp"
#include "practice/event_text.hpp"
#include "sql/sql.hpp"
#include "store/settings.hpp"

namespace korvane::practice {

namespace {

// Turns a database or JSON cause into the dashboard's sentence.
template <class T>
Result<T> db(Result<T>&& result) {
    // Every database or JSON failure in this file passes through here, so callers see one fixed
    // prefix followed by the cause.
    return sql::with_prefix(std::move(result), kLocalDatabaseFailed);
}

// The exact-rule key of an attempt: normalized agent, kind as JSON text, normalized resource.
struct RuleKey {
    // The three fields match the agent, action and resource columns of allow_rules.
    std::string agent;
    std::string action;
    std::string resource;
};

RuleKey rule_key(const Attempt& attempt) {
    // The lookup in record_simulation and the insert and delete in decide all build their key
    // here. A saved rule therefore matches an attempt only when all three normalized parts are
    // equal.
    return RuleKey{normalize(attempt.agent), enum_json(attempt.kind), normalize(attempt.resource)};
}

// Both sides are normalized before comparing. An empty blocked list returns false.
bool is_blocked(const Settings& settings, std::string_view agent) {
    const std::string key = normalize(agent);
    return std::any_of(settings.blocked_applications.begin(), settings.blocked_applications.end(),
                       [&](const std::string& blocked) { return normalize(blocked) == key; });
}

Result<std::uint64_t> allow_rule_count(Store& store) {
    KORVANE_ASSIGN(auto query, store.prepare("SELECT COUNT(*) FROM allow_rules"));
    KORVANE_ASSIGN(std::int64_t count, query.scalar_int64());
    // COUNT(*) is never negative, so the cast keeps its value.
    return static_cast<std::uint64_t>(count);
}

// Only copies rows: every event's stored text goes straight into the answer's buffer.
Result<StoredSnapshot> read_snapshot(Store& store) {
    // The last answer's size, so that a long history is copied into its buffer once and not
    // again each time the buffer grows.
    static std::atomic<std::size_t> last_size{0};
    // These are shared by every call on every thread. They only size the next buffer, so relaxed
    // ordering is enough.
    static std::atomic<std::size_t> last_count{0};
    StoredSnapshot stored;
    // For example, a last answer of 1 MiB reserves 1 MiB plus 64 KiB, leaving room for new rows
    // without growing.
    platform::reserve_large(stored.text, last_size.load(std::memory_order_relaxed) + std::size_t{64} * 1024);
    stored.events.reserve(last_count.load(std::memory_order_relaxed) + 64);
    stored.text.append(R"({"events":[)");
    {
        // rowid breaks ties between equal timestamps, so of two events stamped alike the later
        // insert comes first.
        KORVANE_ASSIGN(auto query, store.prepare("SELECT payload FROM events ORDER BY timestamp DESC, rowid DESC"));
        for (;;) {
            KORVANE_ASSIGN(bool row, query.step());
            if (!row) break;
            const std::string_view payload = query.column_view(0);
            // A history that grew past the last answer's size grows the buffer the same way.
            if (stored.text.capacity() - stored.text.size() <= payload.size())
                platform::reserve_large(stored.text, 2 * stored.text.capacity() + payload.size());
            // The span is taken before appending, so the offset is the text's size at that point.
            // The first event's offset is 11, the length of the opening text.
            stored.events.push_back({stored.text.size(), payload.size()});
            stored.text.append(payload);
            // Every event gets a trailing comma; write_snapshot removes the last one.
            stored.text.push_back(',');
        }
    }
    KORVANE_ASSIGN(stored.allow_rule_count, allow_rule_count(store));
    KORVANE_ASSIGN(stored.settings, settings_payload(store));
    // The hints are stored only after a full read. A failed read returns early and leaves the
    // previous values in place.
    last_size.store(stored.text.size(), std::memory_order_relaxed);
    last_count.store(stored.events.size(), std::memory_order_relaxed);
    return stored;
}

Result<JsonText> write_snapshot(StoredSnapshot&& stored) {
    // The spans in stored.events still give offsets into this moved string.
    std::string text = std::move(stored.text);
    // Text in any other form than the writer's is read and written again, and the answer is
    // rebuilt around it (only a payload stored by other means can be in another form).
    std::vector<std::pair<std::size_t, std::string>> rewritten;
    // Indexes are pushed in increasing order. The merge loop below relies on that to walk
    // `rewritten` with a single iterator.
    for (std::size_t i = 0; i < stored.events.size(); ++i) {
        const auto [offset, length] = stored.events[i];
        const std::string_view payload(text.data() + offset, length);
        if (is_written_event(payload)) continue;
        // A payload that is neither in the writer's form nor readable as an event fails the whole
        // answer.
        KORVANE_ASSIGN(auto event, from_json_text<SecurityEvent>(payload));
        rewritten.emplace_back(i, dump(event.to_json()));
    }
    if (!rewritten.empty()) {
        std::string rebuilt = R"({"events":[)";
        auto next = rewritten.begin();
        for (std::size_t i = 0; i < stored.events.size(); ++i) {
            if (next != rewritten.end() && next->first == i) {
                rebuilt += next->second;
                ++next;
            } else {
                // Events that are already in the writer's form are copied from the old text by
                // their span.
                rebuilt.append(text, stored.events[i].offset, stored.events[i].length);
            }
            rebuilt.push_back(',');
        }
        text = std::move(rebuilt);
    }
    // With no events nothing is removed, and the text stays `{"events":[`, giving an empty array.
    if (!stored.events.empty()) text.pop_back();  // the last comma
    // The settings are parsed and written again rather than copied, so they come out in the
    // writer's form.
    KORVANE_ASSIGN(auto current, from_json_text<Settings>(stored.settings));
    text += R"(],"settings":)";
    text += dump(current.to_json());
    text += R"(,"allowRuleCount":)";
    text += std::to_string(stored.allow_rule_count);
    text.push_back('}');
    return JsonText{std::move(text)};
}

// Any early return drops `tx` before commit, and the header says an uncommitted transaction rolls
// back. So either every scenario is recorded or none is.
Result<void> record_simulation(Store& store, const Settings& current) {
    KORVANE_ASSIGN(auto tx, store.begin());
    KORVANE_ASSIGN(
        auto lookup,
        store.prepare("SELECT EXISTS(SELECT 1 FROM allow_rules WHERE agent=?1 AND action=?2 AND resource=?3)"));
    KORVANE_ASSIGN(auto insert, store.prepare("INSERT INTO events(id,timestamp,payload) VALUES(?1,?2,?3)"));
    const RuleEngine engine;
    for (auto& attempt : scenarios()) {
        Assessment assessment = engine.assess(attempt, current);
        const RuleKey key = rule_key(attempt);
        // Each scenario needs the statement reset before it is bound again.
        lookup.reset();
        KORVANE_ASSIGN(std::int64_t matches, lookup.bind_all(key.agent, key.action, key.resource).scalar_int64());
        // EXISTS yields 0 or 1, so `matches` reads as a yes or a no.
        PolicyDecision decision = policy(attempt, assessment, current, matches != 0);

        SecurityEvent event;
        KORVANE_ASSIGN(event.id, new_uuid());
        event.timestamp = now_rfc3339();
        // The attempt is moved only here, after assess and rule_key have read it.
        event.attempt = std::move(attempt);
        event.assessment = std::move(assessment);
        event.outcome = decision.outcome;
        event.decision_reason = std::move(decision.reason);
        // A null choice marks the event as undecided; decide refuses any event that already has a
        // choice.
        event.user_choice = std::nullopt;
        event.simulated = true;
        insert.reset();
        // The payload is the writer's own text, so write_snapshot later passes it on unchanged.
        KORVANE_TRY(insert.bind_all(event.id, event.timestamp, dump(event.to_json())).run());
    }
    return tx.commit();
}

// The decision's effect on an event: new outcome and reason.
std::pair<Outcome, const char*> decided(Choice choice) {
    // Block, and any value outside the two allow cases, falls through to the blocked result.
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

Result<JsonText> snapshot_json(StoredSnapshot&& stored) { return db(write_snapshot(std::move(stored))); }

// The value is obtained by parsing the same text the command would send.
Result<Snapshot> snapshot_value(StoredSnapshot&& stored) {
    KORVANE_ASSIGN(auto text, snapshot_json(std::move(stored)));
    return db(from_json_text<Snapshot>(text.text));
}

Result<StoredSnapshot> snapshot(Store& store) { return db(read_snapshot(store)); }

Result<StoredSnapshot> save_settings(Store& store, const Settings& value, const PolicyChanged& changed) {
    KORVANE_TRY(write_settings(store, value, changed));
    return snapshot(store);
}

// The settings are read before record_simulation opens its transaction. Every scenario is then
// scored against the same values.
Result<StoredSnapshot> simulate(Store& store) {
    KORVANE_ASSIGN(auto current, settings(store));
    KORVANE_TRY(db(record_simulation(store, current)));
    return snapshot(store);
}

Result<StoredSnapshot> decide(Store& store, std::string_view event_id, Choice choice) {
    KORVANE_ASSIGN(auto current, settings(store));
    KORVANE_ASSIGN(auto tx, db(store.begin()));

    KORVANE_ASSIGN(auto find, db(store.prepare("SELECT payload FROM events WHERE id=?1")));
    KORVANE_ASSIGN(bool found, db(find.bind(1, event_id).step()));
    if (!found) return fail("Event not found.");
    KORVANE_ASSIGN(auto event, db(from_json_text<SecurityEvent>(find.column_text(0))));
    // The statement is reset before the writes below run in the same transaction.
    find.reset();

    if (event.user_choice)
        return fail("This event already has a user decision. Run another simulation to check a new attempt.");
    // Blocking stays open to applications on the blocked list; only allowing is refused.
    if (choice != Choice::Block && is_blocked(current, event.attempt.agent))
        return fail("Remove this application from the blocked list before allowing its actions.");

    const auto [outcome, reason] = decided(choice);
    event.outcome = outcome;
    event.user_choice = choice;
    event.decision_reason = reason;

    const RuleKey key = rule_key(event.attempt);
    // INSERT OR IGNORE skips a row that breaks a table constraint instead of failing. AllowOnce
    // changes no rules.
    if (choice == Choice::AlwaysAllow) {
        KORVANE_TRY(db(store.run("INSERT OR IGNORE INTO allow_rules(agent,action,resource) VALUES(?1,?2,?3)", key.agent,
                                 key.action, key.resource)));
    } else if (choice == Choice::Block) {
        KORVANE_TRY(db(store.run("DELETE FROM allow_rules WHERE agent=?1 AND action=?2 AND resource=?3", key.agent,
                                 key.action, key.resource)));
    }
    // The event's payload is rewritten in the writer's form, and a row is added to the decision
    // log, before one commit covers all of it.
    KORVANE_TRY(db(store.run("UPDATE events SET payload=?1 WHERE id=?2", dump(event.to_json()), event_id)));
    KORVANE_TRY(db(store.run("INSERT INTO decisions(event_id,timestamp,choice) VALUES(?1,?2,?3)", event_id,
                             now_rfc3339(), enum_json(choice))));
    KORVANE_TRY(db(tx.commit()));
    // The snapshot is read after the commit, so it shows the decision.
    return snapshot(store);
}

Result<StoredSnapshot> clear_allow_rules(Store& store) {
    // This is a single statement, and it runs without an explicit transaction.
    KORVANE_TRY(db(store.exec("DELETE FROM allow_rules")));
    return snapshot(store);
}

}  // namespace korvane::practice
