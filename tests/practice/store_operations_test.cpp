// The simulator's store operations on a real database file: snapshots, simulation runs, decisions and their
// allow rules, settings, and that failures leave the file as it was.
#include "practice/store_operations.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "broker/lifecycle.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "policy/records.hpp"
#include "policy/scenarios.hpp"
#include "result_check.hpp"
#include "store/fixture.hpp"
#include "store/store.hpp"

using namespace korvane;
using namespace korvane::practice;
using korvane::testing::RawDb;

namespace {

// Every database failure message starts with this sentence, and the tests expect the exact cause
// to follow it, so a failure reads as kDbFailed plus the cause.
const std::string kDbFailed(kLocalDatabaseFailed);
// The refusal decide gives when the event already carries a user choice, whichever new choice is
// asked for.
const std::string kAlreadyDecided =
    "This event already has a user decision. Run another simulation to check a new attempt.";
// The refusal decide gives when an allow choice names an agent that is on the blocked list.
const std::string kBlockedAgent = "Remove this application from the blocked list before allowing its actions.";

// Each test gets its own database file in a temporary directory. The Store under test works on it
// while RawDb opens the same file separately to read or change rows directly.
class Dashboard : public korvane::testing::TempDirTest {
protected:
    // Opens the store before every test; a failed open stops the test here, so store() is only
    // used after a successful open.
    void SetUp() override {
        TempDirTest::SetUp();
        auto opened = Store::open(file());
        ASSERT_TRUE(opened) << opened.error();
        // The opened store is moved into the optional, which stays empty if the assertion above
        // returned early.
        store_.emplace(std::move(*opened));
    }
    // Dereferences the optional without a check, relying on SetUp having filled it.
    Store& store() { return *store_; }

    // The answer the window gets: the stored rows turned into text, read back as a value.
    static Result<JsonText> text_of(Result<StoredSnapshot> stored) {
        // A failure is passed through unchanged, so a test sees the operation's own error rather
        // than one from turning rows into text.
        if (!stored) return stored.failure();
        return snapshot_json(std::move(*stored));
    }
    // Same as text_of, but reads the rows back as a Snapshot value for field-by-field checks.
    static Result<Snapshot> answer(Result<StoredSnapshot> stored) {
        if (!stored) return stored.failure();
        return snapshot_value(std::move(*stored));
    }
    // Records a failed operation as a non-fatal test failure and returns an empty Snapshot, so the
    // test continues and its later size checks fail too.
    Snapshot must(Result<StoredSnapshot> stored) {
        auto result = answer(std::move(stored));
        EXPECT_TRUE(result) << (result ? "" : result.error());
        return result ? *result : Snapshot{};
    }
    // The newest event of the latest run for scenario `n` (1-based, in scenario order).
    static const SecurityEvent& scenario(const Snapshot& snap, int n) { return snap.events.at(15 - n); }

    // Every table's rows, to show that a failed operation changed nothing.
    std::string dump_tables() {
        // Opens a fresh raw connection on each call, so it sees everything the store has
        // committed.
        RawDb raw(file());
        std::string out;
        // Each query joins a row's columns into one string and fixes the order by rowid, id or the
        // joined value. Two equal dumps therefore mean these five tables were left untouched.
        for (const char* sql :
             {"SELECT payload FROM settings", "SELECT id||timestamp||payload FROM events ORDER BY rowid",
              "SELECT agent||action||resource FROM allow_rules ORDER BY 1",
              "SELECT event_id||timestamp||choice FROM decisions ORDER BY id",
              "SELECT id||state FROM permission_requests ORDER BY id"})
            for (const auto& row : raw.column(sql)) out += row + "\n";
        return out;
    }

    // Empty until SetUp opens the file.
    std::optional<Store> store_;
};

// A store opened on a new file already has a settings row holding the defaults, and no events or
// rules.
TEST_F(Dashboard, NewDatabaseHasNoEventsAndTheDefaultSettings) {
    Snapshot snap = must(snapshot(store()));
    EXPECT_TRUE(snap.events.empty());
    EXPECT_EQ(snap.settings, default_settings());
    EXPECT_EQ(snap.allow_rule_count, 0u);
    // Reading settings directly agrees with the settings inside the snapshot.
    EXPECT_EQ(settings(store()).value(), default_settings());
    // Clearing rules when there are none still succeeds and reports zero.
    EXPECT_EQ(must(clear_allow_rules(store())).allow_rule_count, 0u);
}

// The run stores the scenarios in their listed order, so the snapshot, newest first, lists them in
// reverse: scenario(first, 1) is index 14 and scenario(first, 15) is index 0.
TEST_F(Dashboard, SimulationRecordsTheFifteenScenariosNewestFirst) {
    Snapshot first = must(simulate(store()));
    ASSERT_EQ(first.events.size(), 15u);
    const auto attempts = scenarios();
    for (int n = 1; n <= 15; ++n) {
        const SecurityEvent& event = scenario(first, n);
        EXPECT_EQ(event.attempt, attempts[n - 1]) << n;
        EXPECT_TRUE(event.simulated);
        EXPECT_FALSE(event.user_choice);
        // Under the default settings only the first two scenarios are allowed; all later ones are
        // blocked.
        EXPECT_EQ(event.outcome, n <= 2 ? Outcome::Allowed : Outcome::Blocked) << n;
        EXPECT_TRUE(parse_rfc3339_ms(event.timestamp)) << event.timestamp;
        EXPECT_TRUE(parse_uuid(event.id)) << event.id;
    }
    EXPECT_EQ(scenario(first, 1).decision_reason, "Action permitted by current policy.");

    // Rows keep the id and timestamp beside the compact JSON of the whole event.
    RawDb raw(file());
    // The front event is the newest one, which is scenario 15.
    const SecurityEvent& last = first.events.front();
    // The timestamp column matches the event's own timestamp, and the payload is exactly the
    // writer's compact JSON.
    EXPECT_EQ(raw.one("SELECT timestamp || ' ' || payload FROM events WHERE id='" + last.id + "'"),
              last.timestamp + " " + dump(last.to_json()));

    // A second run adds fifteen more in front; nothing is deduplicated.
    Snapshot second = must(simulate(store()));
    ASSERT_EQ(second.events.size(), 30u);
    // The first run's fifteen events follow the second run's fifteen, in the same order and
    // unchanged.
    EXPECT_TRUE(std::equal(first.events.begin(), first.events.end(), second.events.begin() + 15));
    EXPECT_EQ(second.events.front().attempt, attempts.back());
}

TEST_F(Dashboard, DecisionsUpdateTheEventTheRulesAndTheLog) {
    Snapshot run1 = must(simulate(store()));
    // scenario(run1, 15) is index 0, the newest event of the run.
    const SecurityEvent keys = scenario(run1, 15);  // api_keys.json, score 95, blocked

    Snapshot after = must(decide(store(), keys.id, Choice::AlwaysAllow));
    EXPECT_EQ(after.allow_rule_count, 1u);
    // The decided event keeps its place at the front: a decision changes its outcome, choice and
    // reason but not its timestamp, so it does not move.
    const SecurityEvent& decided = after.events.at(0);
    EXPECT_EQ(decided.outcome, Outcome::Allowed);
    EXPECT_EQ(decided.user_choice, Choice::AlwaysAllow);
    EXPECT_EQ(decided.decision_reason, "User allowed this attempt and saved an exact agent/action/resource exception.");
    EXPECT_EQ(decided.attempt, keys.attempt);
    EXPECT_EQ(decided.assessment, keys.assessment);
    EXPECT_EQ(decided.timestamp, keys.timestamp);
    {
        RawDb raw(file());
        // The rule stores agent and resource lower-cased and the action as its JSON string with
        // quotes, so length(action) is 9 letters plus 2 quotes, giving 11.
        EXPECT_EQ(raw.one("SELECT agent || '|' || action || '|' || length(action) || '|' || resource FROM allow_rules"),
                  "code assistant.exe|\"read_file\"|11|c:\\projects\\website\\config\\api_keys.json");
        // The decision log stores the choice as a JSON string, quotes included.
        EXPECT_EQ(raw.one("SELECT event_id || ' ' || choice FROM decisions"), keys.id + " \"ALWAYS_ALLOW\"");
        EXPECT_TRUE(parse_rfc3339_ms(raw.one("SELECT timestamp FROM decisions")));
    }

    // The rule lets the next run allow the same attempt, whose score stays 95.
    Snapshot run2 = must(simulate(store()));
    const SecurityEvent& again = scenario(run2, 15);
    EXPECT_EQ(again.outcome, Outcome::Allowed);
    EXPECT_EQ(again.decision_reason, "An exact agent/action/resource allow rule matched.");
    EXPECT_EQ(again.assessment.score, 95);
    // A second Always Allow for the same agent, action and resource leaves a single rule.
    EXPECT_EQ(must(decide(store(), again.id, Choice::AlwaysAllow)).allow_rule_count, 1u);  // kept, not doubled

    // Blocking a later event with the same key removes the rule; the next run blocks again.
    Snapshot run3 = must(simulate(store()));
    // Block on an event with the same key deletes the matching rule and blocks the event.
    Snapshot blocked = must(decide(store(), scenario(run3, 15).id, Choice::Block));
    EXPECT_EQ(blocked.allow_rule_count, 0u);
    EXPECT_EQ(blocked.events.at(0).outcome, Outcome::Blocked);
    EXPECT_EQ(blocked.events.at(0).decision_reason,
              "User blocked this simulated attempt and revoked any matching allow rule.");
    // With the rule gone, the next run blocks scenario 15 again.
    EXPECT_EQ(scenario(must(simulate(store())), 15).outcome, Outcome::Blocked);

    // Allowing once changes the event but no rule; earlier events keep their own outcomes.
    Snapshot once = must(decide(store(), scenario(run1, 3).id, Choice::AllowOnce));
    EXPECT_EQ(once.allow_rule_count, 0u);
    auto it = std::find_if(once.events.begin(), once.events.end(),
                           [&](const SecurityEvent& e) { return e.id == scenario(run1, 3).id; });
    ASSERT_NE(it, once.events.end());
    EXPECT_EQ(it->outcome, Outcome::Allowed);
    EXPECT_EQ(it->decision_reason, "User allowed this simulated attempt only. Future attempts are scored again.");
    // Only the chosen event changed; the newest run's scenario 3 stays blocked because Allow Once
    // saves no rule.
    EXPECT_EQ(scenario(once, 3).outcome, Outcome::Blocked);
    RawDb raw(file());
    // Four decisions were logged: Always Allow twice, one Block and one Allow Once.
    EXPECT_EQ(raw.count("decisions"), 4);
}

TEST_F(Dashboard, RefusedDecisionsChangeNothing) {
    Snapshot run = must(simulate(store()));
    // scenario(run, 3) is the desktop agent's attempt, still undecided.
    const std::string desktop = scenario(run, 3).id;  // Desktop agent.exe
    // This gives scenario 15 a user choice, so any further decision on it must be refused.
    ASSERT_TRUE(decide(store(), scenario(run, 15).id, Choice::AlwaysAllow));

    Settings blocked = default_settings();
    // The entry differs from the agent's name in case and surrounding spaces, yet decide still
    // refuses that agent, so the blocked-list match ignores both.
    blocked.blocked_applications = {"  desktop AGENT.exe "};
    // save_settings also takes a function that expires open permission requests.
    ASSERT_TRUE(save_settings(store(), blocked, broker::expire_all_permissions));

    struct Case {
        std::string id;
        Choice choice;
        std::string message;
    };
    // Every case must be refused: an event already decided, an unknown id, an empty id, and either
    // allow choice for a blocked agent.
    const Case refused[] = {
        {scenario(run, 15).id, Choice::Block, kAlreadyDecided},
        {scenario(run, 15).id, Choice::AlwaysAllow, kAlreadyDecided},
        {"00000000-0000-4000-8000-000000000000", Choice::Block, "Event not found."},
        {"", Choice::AllowOnce, "Event not found."},
        {desktop, Choice::AllowOnce, kBlockedAgent},
        {desktop, Choice::AlwaysAllow, kBlockedAgent},
    };
    // Taken after the setup writes, so the comparison below covers only the refused calls.
    const std::string before = dump_tables();
    for (const auto& c : refused) {
        auto result = decide(store(), c.id, c.choice);
        ASSERT_FALSE(result) << c.id;
        EXPECT_EQ(error_of(result), c.message) << c.id;
    }
    // A refused decision writes nothing, not even a decision-log row.
    EXPECT_EQ(dump_tables(), before);

    // Blocking an agent on the blocked list is always possible.
    EXPECT_EQ(scenario(must(decide(store(), desktop, Choice::Block)), 3).user_choice, Choice::Block);
}

TEST_F(Dashboard, SavingSettingsExpiresOpenRequestsAndInvalidSettingsChangeNothing) {
    {
        RawDb raw(file());
        // The requests below name client 'c', so its row is written first.
        raw.must("INSERT INTO integration_clients(id,name,token_hash,created_at) VALUES('c','n','h','t')");
        // Each request's id and state are both the state's name, so the result lists every id with
        // the state it ends in.
        for (const char* state : {"pending", "ready", "denied", "consumed"})
            raw.must(std::string("INSERT INTO permission_requests VALUES('") + state + "','c','" + state +
                     "','f','t',0,'" + state + "','{}',NULL)");
    }
    Settings invalid = default_settings();
    // The two names differ only in case and a trailing space, and the save is still refused as the
    // same application.
    invalid.trusted_applications = {"Code Assistant.exe"};
    invalid.blocked_applications = {"code assistant.EXE "};
    const std::string before = dump_tables();
    // The refusal happens before anything is written, so the requests keep their states.
    auto refused = save_settings(store(), invalid, broker::expire_all_permissions);
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_of(refused), "An application cannot be both trusted and blocked.");
    EXPECT_EQ(dump_tables(), before);

    // Saved exactly as received, entries not normalised.
    Settings valid;
    // The trailing slash, the forward slash and the leading space and case are all stored as
    // given.
    valid.protected_folders = {"/Users/Demo/Documents/", "c:/Data"};
    valid.trusted_applications = {" Code Assistant.EXE"};
    valid.protection_level = ProtectionLevel::Strict;
    Snapshot snap = must(save_settings(store(), valid, broker::expire_all_permissions));
    EXPECT_EQ(snap.settings, valid);
    EXPECT_EQ(settings(store()).value(), valid);
    RawDb raw(file());
    // The settings row holds the writer's compact JSON of the settings.
    EXPECT_EQ(raw.one("SELECT payload FROM settings"), dump(valid.to_json()));
    // Only pending and ready requests become expired; denied and consumed keep their state. The
    // rows are sorted by id, so consumed comes first.
    EXPECT_EQ(raw.column("SELECT id || '=' || state FROM permission_requests ORDER BY id"),
              (std::vector<std::string>{"consumed=consumed", "denied=denied", "pending=expired", "ready=expired"}));
}

TEST_F(Dashboard, ClearingRulesRemovesThemAll) {
    Snapshot run = must(simulate(store()));
    ASSERT_TRUE(decide(store(), scenario(run, 3).id, Choice::AlwaysAllow));
    // The two events have different keys, so each adds its own rule.
    ASSERT_EQ(must(decide(store(), scenario(run, 15).id, Choice::AlwaysAllow)).allow_rule_count, 2u);
    EXPECT_EQ(must(clear_allow_rules(store())).allow_rule_count, 0u);
    // With every rule gone, scenario 3 is scored and blocked again.
    EXPECT_EQ(scenario(must(simulate(store())), 3).outcome, Outcome::Blocked);
}

TEST_F(Dashboard, AFailingStatementRollsTheWholeOperationBack) {
    // The events table holds 15 rows, so inserts 16 to 22 pass and the eighth, made when 22 rows
    // exist, is aborted.
    Snapshot run = must(simulate(store()));
    // The eighth insert of the next run fails, and so does any decision log entry.
    ASSERT_TRUE(store().exec(
        "CREATE TRIGGER eighth BEFORE INSERT ON events WHEN (SELECT COUNT(*) FROM events) >= 22 "
        "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END;"
        "CREATE TRIGGER no_log BEFORE INSERT ON decisions BEGIN SELECT RAISE(ABORT, 'log is full'); END;"));
    // Taken after the triggers exist, so it holds exactly the rows a failed operation must leave.
    const std::string before = dump_tables();

    auto failed_run = simulate(store());
    ASSERT_FALSE(failed_run);
    // The error is the database sentence followed by the RAISE message.
    EXPECT_EQ(error_of(failed_run), kDbFailed + "disk on fire");

    // The decision fails at its log insert, after its other writes; the unchanged dump shows those
    // writes were rolled back as well.
    auto failed_decision = decide(store(), scenario(run, 15).id, Choice::AlwaysAllow);
    ASSERT_FALSE(failed_decision);
    EXPECT_EQ(error_of(failed_decision), kDbFailed + "log is full");
    EXPECT_EQ(dump_tables(), before);
    // Only the first run's 15 events remain; none of the failed run's seven inserts stayed.
    EXPECT_EQ(must(snapshot(store())).events.size(), 15u);
}

TEST_F(Dashboard, UnreadableStoredPayloadsFailWithTheDatabaseSentence) {
    Snapshot run = must(simulate(store()));
    const std::string id = scenario(run, 4).id;
    {
        RawDb raw(file());
        // The payload is cut off inside the JSON, so that event can no longer be read.
        raw.must("UPDATE events SET payload='{\"id\":' WHERE id='" + id + "'");
    }
    std::vector<Result<Snapshot>> results;
    results.push_back(answer(snapshot(store())));
    results.push_back(answer(decide(store(), id, Choice::Block)));
    results.push_back(answer(simulate(store())));  // records its run, then cannot show it
    for (const auto& result : results) {
        ASSERT_FALSE(result);
        // rfind with position 0 can only match at the start, so a result of 0 means the error
        // begins with the database sentence.
        EXPECT_EQ(error_of(result).rfind(kDbFailed, 0), 0u) << error_of(result);
    }

    // Settings with a member the record does not declare are refused as well.
    {
        RawDb raw(file());
        // The payload {} still fails to read because it has no id, so the final snapshot may fail
        // because of either row. The settings() call checks the settings row on its own.
        raw.must("UPDATE events SET payload='{}' WHERE id='" + id + "'");
        // Unlike an event, whose unknown member is dropped, settings with an undeclared member
        // fail to read.
        raw.must(
            "UPDATE settings SET payload='{\"protectedFolders\":[],\"trustedApplications\":[],"
            "\"blockedApplications\":[],\"protectionLevel\":\"balanced\",\"extra\":1}'");
    }
    auto unreadable = settings(store());
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(error_of(unreadable).rfind(kDbFailed, 0), 0u) << error_of(unreadable);
    EXPECT_FALSE(answer(snapshot(store())));
}

// A store as a long-time user's might look: non-ASCII names, every escape the writer produces,
// decided and undecided events, allow rules, and one row stored by hand in a different member
// order with escaped characters. The answer is compared with the text it has always had.
TEST_F(Dashboard, SnapshotTextStaysByteForByteTheSame) {
    // Builds one event's text with the writer. fileCount is n times 7, suspicious holds for even n
    // and knownExecutable for multiples of 3; for n = 4 that gives 28, true, false.
    auto event = [](int n, std::string agent, ActionKind kind, std::string resource, Risk risk, std::uint8_t score,
                    std::string explanation, Outcome outcome, std::optional<Choice> choice) {
        SecurityEvent e;
        // The id and the day each take a single digit, which holds for n from 1 to 9.
        e.id = "00000000-0000-4000-8000-00000000000" + std::to_string(n);
        e.timestamp = "2026-01-0" + std::to_string(n) + "T10:00:00.123+00:00";
        e.attempt = Attempt{std::move(agent), kind,      std::move(resource), static_cast<std::uint32_t>(n * 7),
                            n % 2 == 0,       n % 3 == 0};
        e.assessment = Assessment{risk, score, std::move(explanation)};
        e.outcome = outcome;
        e.decision_reason = choice ? "User decided." : "Policy decided.";
        e.user_choice = choice;
        e.simulated = true;
        return dump(e.to_json());
    };
    const std::string rows[] = {
        event(1, "Éditeur d’agent 日本語 🤖", ActionKind::ReadFile, "C:\\Users\\Zoë\\Документы\\notes.txt",
              Risk::Safe, 0, "Nothing to see.", Outcome::Allowed, std::nullopt),
        event(2, "quote \" backslash \\ slash /", ActionKind::OutboundTransfer, "https://example.test/?a=1&b=<2>",
              Risk::Critical, 100, "Line one\nline two\ttabbed\r\n\b\f\x01\x1f\x7f end", Outcome::Blocked,
              Choice::Block),
        event(3, "Shell Bot", ActionKind::PowerShell, "Remove-Item -Recurse C:\\", Risk::Dangerous, 75,
              "Deletes a whole drive.", Outcome::Allowed, Choice::AlwaysAllow),
        event(4, "Launcher", ActionKind::LaunchExecutable, "/Applications/App.app", Risk::Caution, 40,
              "Unknown program.", Outcome::Allowed, Choice::AllowOnce),
        // Written by hand: members out of order, spaces, escaped letters and an unknown member.
        R"({ "timestamp": "2026-01-05T10:00:00+00:00", "id": "00000000-0000-4000-8000-000000000005",)"
        R"( "attempt": {"kind":"delete_files","agent":"caf\u00e9 \/ bot","resource":"D:\\x","fileCount":12,)"
        R"("suspicious":true,"knownExecutable":false}, "assessment": {"risk":"CRITICAL","score":99,)"
        R"("explanation":"\u0041ll gone"}, "outcome": "BLOCKED", "decisionReason": "r", "userChoice": null,)"
        R"( "simulated": false, "note": "ignored" })",
    };
    {
        RawDb raw(file());
        // Prepared statements with bound text store each payload byte for byte, without SQL
        // quoting.
        for (int i = 0; i < 5; ++i) {
            sqlite3_stmt* stmt = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(raw.handle(), "INSERT INTO events(id,timestamp,payload) VALUES(?1,?2,?3)", -1,
                                         &stmt, nullptr),
                      SQLITE_OK);
            const std::string id = "00000000-0000-4000-8000-00000000000" + std::to_string(i + 1);
            // Two rows share a timestamp: insertion order breaks the tie, newest first.
            const std::string ts = "2026-01-0" + std::to_string(i == 3 ? 3 : i + 1) + "T10:00:00+00:00";
            sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(stmt, 2, ts.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(stmt, 3, rows[i].c_str(), -1, SQLITE_TRANSIENT);
            ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
            sqlite3_finalize(stmt);
        }
        // Two rules written by hand; the answer counts rows, so allowRuleCount is 2.
        raw.must(
            "INSERT INTO allow_rules(agent,action,resource) VALUES('shell bot','\"power_shell\"','remove-item'),"
            "('a','\"shell\"','b')");
        // C++ halves the backslashes and SQL keeps them, so the stored JSON holds escaped
        // backslashes and quotes, which read back as single ones.
        raw.must(
            "UPDATE settings SET payload='{\"protectedFolders\":[\"C:\\\\Données\\\\Privé\"],\"trustedApplications\":"
            "[\"Ünïcode \\\"Agent\\\"\"],\"blockedApplications\":[],\"protectionLevel\":\"strict\"}'");
    }
    auto text = text_of(snapshot(store()));
    ASSERT_TRUE(text) << text.error();
    std::string expected =
        R"({"events":[{"id":"00000000-0000-4000-8000-000000000005","timestamp":"2026-01-05T10:00:00+00:00","attempt":{"agent":"café / bot","kind":"delete_files","resource":"D:\\x","fileCount":12,"suspicious":true,"knownExecutable":false},"assessment":{"risk":"CRITICAL","score":99,"explanation":"All gone"},"outcome":"BLOCKED","decisionReason":"r","userChoice":null,"simulated":false)"
        R"(},{"id":"00000000-0000-4000-8000-000000000004","timestamp":"2026-01-04T10:00:00.123+00:00","attempt":{"agent":"Launcher","kind":"launch_executable","resource":"/Applications/App.app","fileCount":28,"suspicious":true,"knownExecutable":false},"assessment":{"risk":"CAUTION","score":40,"explanation":"Unknown program."},"outcome":"ALLOWED","decisionReason":"User decided.","userChoice":"ALLOW_ONCE","simulated":true)"
        R"(},{"id":"00000000-0000-4000-8000-000000000003","timestamp":"2026-01-03T10:00:00.123+00:00","attempt":{"agent":"Shell Bot","kind":"power_shell","resource":"Remove-Item -Recurse C:\\","fileCount":21,"suspicious":false,"knownExecutable":true},"assessment":{"risk":"DANGEROUS","score":75,"explanation":"Deletes a whole drive."},"outcome":"ALLOWED","decisionReason":"User decided.","userChoice":"ALWAYS_ALLOW","simulated":true)"
        R"(},{"id":"00000000-0000-4000-8000-000000000002","timestamp":"2026-01-02T10:00:00.123+00:00","attempt":{"agent":"quote \" backslash \\ slash /","kind":"outbound_transfer","resource":"https://example.test/?a=1&b=<2>","fileCount":14,"suspicious":true,"knownExecutable":false},"assessment":{"risk":"CRITICAL","score":100,"explanation":"Line one\nline two\ttabbed\r\n\b\f\u0001\u001f<DEL> end"},"outcome":"BLOCKED","decisionReason":"User decided.","userChoice":"BLOCK","simulated":true)"
        R"(},{"id":"00000000-0000-4000-8000-000000000001","timestamp":"2026-01-01T10:00:00.123+00:00","attempt":{"agent":"Éditeur d’agent 日本語 🤖","kind":"read_file","resource":"C:\\Users\\Zoë\\Документы\\notes.txt","fileCount":7,"suspicious":false,"knownExecutable":false},"assessment":{"risk":"SAFE","score":0,"explanation":"Nothing to see."},"outcome":"ALLOWED","decisionReason":"Policy decided.","userChoice":null,"simulated":true}],"settings":{"protectedFolders":["C:\\Données\\Privé"],"trustedApplications":["Ünïcode \"Agent\""],"blockedApplications":[],"protectionLevel":"strict"},"allowRuleCount":2})";
    // Puts the raw 0x7f byte where the text spells <DEL>, because the writer leaves that byte
    // unescaped; find must succeed or replace throws.
    expected.replace(expected.find("<DEL>"), 5, "\x7f");
    // The comparison is byte for byte against the whole answer text.
    EXPECT_EQ(text->text, expected);
}

// A stored event that no longer reads fails the whole snapshot with the database sentence and
// the reader's cause, whatever the damage.
TEST_F(Dashboard, ACorruptEventPayloadFailsTheSnapshotWithItsCause) {
    Snapshot run = must(simulate(store()));
    const std::string id = scenario(run, 4).id;
    std::string good;
    {
        RawDb raw(file());
        good = raw.one("SELECT payload FROM events WHERE id='" + id + "'");
    }
    std::string wrong_enum = good;
    // 9 is the length of "BLOCKED" with its quotes; scenario 4 is blocked, so the find succeeds.
    wrong_enum.replace(wrong_enum.find("\"BLOCKED\""), 9, "\"MAYBE\"");
    struct Case {
        std::string payload;
        std::string cause;
    };
    // Positions count from 1: a 40-byte prefix fails at byte 41, just past its end; good plus x
    // fails at the x; in the third case the 0xff byte is the eighth byte.
    const Case cases[] = {
        {good.substr(0, 40), "The JSON text is malformed at byte 41."},
        {good + "x", "The JSON text is malformed at byte " + std::to_string(good.size() + 1) + "."},
        {"{\"id\":\"\xff\"}", "The JSON text is malformed at byte 8."},
        {"{}", "member \"id\" is missing."},
        {wrong_enum, "member \"outcome\": \"MAYBE\" is not an allowed value."},
        {"[" + good + "]", "expected an object but found an array."},
    };
    for (const auto& c : cases) {
        {
            RawDb raw(file());
            sqlite3_stmt* stmt = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(raw.handle(), "UPDATE events SET payload=?1 WHERE id=?2", -1, &stmt, nullptr),
                      SQLITE_OK);
            // The payload is bound with its explicit size, so the invalid byte is stored as given.
            sqlite3_bind_text(stmt, 1, c.payload.data(), static_cast<int>(c.payload.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(stmt, 2, id.c_str(), -1, SQLITE_TRANSIENT);
            ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
            sqlite3_finalize(stmt);
        }
        // Each case overwrites the same row, so only that case's damage is present when the
        // snapshot is read.
        auto result = text_of(snapshot(store()));
        ASSERT_FALSE(result) << c.payload;
        // The whole snapshot fails with the database sentence followed by the reader's cause.
        EXPECT_EQ(result.error(), kDbFailed + c.cause) << c.payload;
    }
}

}  // namespace
