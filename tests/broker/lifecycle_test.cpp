// The permission lifecycle on a real database file: enrolment and tokens, submission with its
// idempotency, capacity and policy, decisions and allow rules, one-time consumption, expiry,
// revocation and clearing rules.
#include "broker/lifecycle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "broker/fixture.hpp"
#include "core/clock.hpp"
#include "result_check.hpp"

using namespace korvane;
using namespace korvane::broker;
using korvane::broker::testing::input;

namespace {

// The one sentence consume_permission returns for a request that is still pending, past its expiry
// or already consumed, so these tests cannot tell those cases apart by message and check the
// stored state separately where it matters.
const std::string kNotReady = "Permission is not ready, has expired, or has already been consumed.";
// The reason a submission carries when the policy holds it for the user instead of granting it.
const std::string kPendingReason = "Waiting for user approval. No permission has been granted.";
// Submission returns this same sentence for both the active cap and the lifetime cap on stored
// requests (see the two capacity tests below).
const std::string kCapacity = "Permission request capacity reached; requests fail closed.";

// Each helper runs on the fixture's store() and raw SQL helpers. The value-returning helpers use
// EXPECT rather than ASSERT because gtest's fatal assertions only work in functions returning
// void.
class Lifecycle : public korvane::broker::testing::BrokerStoreTest {
protected:
    // Takes `now` in milliseconds from the test instead of reading the clock, so expiry boundaries
    // can be hit exactly.
    Result<PermissionRequest> submit(const IntegrationClient& c, const PermissionInput& in, std::int64_t now) {
        return submit_permission(store(), c, in, now);
    }
    // A request the policy holds for the user: reading a credential file scores 95.
    PermissionRequest pending(const IntegrationClient& c, std::int64_t now, std::string resource = "/Users/demo/.env") {
        // The third argument to input is the file count; a fourth, when given, is the requestId
        // used for idempotency.
        auto r = submit(c, input(ActionKind::ReadFile, std::move(resource), 1), now);
        EXPECT_TRUE(r) << r.error();
        EXPECT_EQ(r->state, RequestState::Pending);
        return *r;
    }
    PermissionRequest ready(const IntegrationClient& c, std::int64_t now) {
        // A single-file read of an ordinary document is permitted outright by the default policy,
        // so the request starts Ready with no user decision.
        auto r = submit(c, input(ActionKind::ReadFile, "/Users/demo/readme.md", 1), now);
        EXPECT_TRUE(r) << r.error();
        EXPECT_EQ(r->state, RequestState::Ready);
        return *r;
    }
    RequestState state_of(const std::string& id) {
        // Reads back through decode_request, the broker's own decoding, rather than the raw state
        // column.
        auto r = decode_request(store(), id);
        EXPECT_TRUE(r) << r.error();
        // Falls back to Pending when decoding failed; the failure is already recorded by the
        // EXPECT above.
        return r ? r->state : RequestState::Pending;
    }
    // Changes the stored policy without the expiry that saving settings performs.
    void block_in_place(const std::string& name) {
        // BlockedIntegration needs this so requests made before the block are still open when the
        // block is checked.
        Settings s = default_settings();
        s.blocked_applications = {name};
        sql("UPDATE settings SET payload='" + dump(s.to_json()) + "' WHERE id=1");
    }
    // Bulk rows for capacity tests, all owned by `client_id`.
    void insert_rows(const std::string& client_id, int n, const std::string& state, std::int64_t expires_at) {
        // A recursive CTE yields i = 1..n. Each row's id and request_key are "<state>-<i>-<16
        // random hex digits>", so repeated calls with the same state do not collide. The tests use
        // these rows only for their client, state and expires_at, which is what the capacity caps
        // count.
        sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(n) +
            ") INSERT INTO "
            "permission_requests(id,client_id,request_key,fingerprint,created_at,expires_at,state,payload)"
            " SELECT '" +
            state + "-'||i||'-'||hex(randomblob(8)),'" + client_id + "','" + state +
            "-'||i||'-'||hex(randomblob(8)),'[]','2026-01-01T00:00:00+00:00'," + std::to_string(expires_at) + ",'" +
            state + "','{}' FROM n");
    }
};

TEST_F(Lifecycle, EnrolmentNamesAndTokens) {
    // Rejected names: 65 characters (one over the limit), empty, whitespace only, an embedded
    // newline, and one containing U+0085, a non-printable control character. All five give the
    // same message.
    for (const std::string& bad : {std::string(65, 'a'), std::string(""), std::string("  \t "),
                                   std::string("line\nbreak"), std::string("c\u00851")}) {
        auto r = enroll(store(), bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(error_of(r), "Integration name must contain 1\u201364 printable characters.");
    }
    // Leading spaces and a trailing U+3000 ideographic space are trimmed before the length check.
    // The 64 remaining characters are accepted, and the stored name is the trimmed one.
    auto first = enroll(store(), "  " + std::string(64, 'n') + "\u3000");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->client.name, std::string(64, 'n'));

    auto agent = enrolled("Agent");
    // The bearer token is returned once at enrolment; only its hash is kept, as the next two
    // checks show.
    EXPECT_EQ(agent.token.size(), 64u);
    // Name uniqueness among active integrations ignores case: "agent" collides with "Agent".
    EXPECT_EQ(error_of(enroll(store(), "agent")), "An active integration already uses this name.");
    EXPECT_EQ(text("SELECT token_hash FROM integration_clients WHERE id='" + agent.client.id + "'"),
              token_hash(agent.token));
    // The raw token never appears in the hash column.
    EXPECT_EQ(scalar("SELECT count(*) FROM integration_clients WHERE token_hash='" + agent.token + "'"), 0);

    auto who = authenticate(store(), agent.token);
    ASSERT_TRUE(who) << who.error();
    EXPECT_EQ(*who, agent.client);
    std::string upper = agent.token;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    // The token must match exactly. An uppercased copy, one character short, one extra, 64
    // arbitrary characters and the empty string all get the same "Unauthorized.", so callers learn
    // nothing about which part was wrong.
    for (const std::string& bad :
         {upper, agent.token.substr(1), agent.token + "0", std::string(64, 'g'), std::string("")})
        EXPECT_EQ(error_of(authenticate(store(), bad)), "Unauthorized.");

    ASSERT_TRUE(revoke_client(store(), agent.client.id));
    EXPECT_EQ(error_of(authenticate(store(), agent.token)), "Unauthorized.");
    // Revocation is idempotent for a known id; only an unknown id is an error.
    EXPECT_TRUE(revoke_client(store(), agent.client.id)) << "revoking again succeeds";
    EXPECT_EQ(error_of(revoke_client(store(), *new_uuid())), "Integration not found.");
    // Once "Agent" is revoked its name is free again, even in a different case, because uniqueness
    // counts active integrations only.
    auto again = enroll(store(), "AGENT");
    ASSERT_TRUE(again) << again.error();

    auto list = clients(store());
    ASSERT_TRUE(list);
    // The listing still includes the revoked integration: 3 rows for the 64-character name,
    // revoked Agent and the new AGENT.
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ(list->front().id, again->client.id);
    EXPECT_TRUE(list->back().revoked == false);
}

TEST_F(Lifecycle, FiftyActiveIntegrationsAtMost) {
    // The limit counts active integrations; below, revoking any one of the 50 frees a slot for the
    // next enrolment.
    for (int i = 0; i < 50; ++i) enrolled("agent " + std::to_string(i));
    EXPECT_EQ(error_of(enroll(store(), "one more")), "Revoke an integration before enrolling another (limit 50).");
    auto list = clients(store());
    ASSERT_TRUE(revoke_client(store(), list->front().id));
    EXPECT_TRUE(enroll(store(), "one more"));
}

TEST_F(Lifecycle, SubmissionStatesFollowThePolicy) {
    auto a = enrolled("Agent");
    const auto now = now_ms();
    auto r = ready(a.client, now);
    EXPECT_EQ(r.reason, "Action permitted by current policy.");
    // A submission expires 120000 ms (two minutes) after its `now`, and created_at is that same
    // instant in RFC 3339 form.
    EXPECT_EQ(r.expires_at, now + 120000);
    EXPECT_EQ(r.created_at, rfc3339_from_ms(now));
    EXPECT_EQ(r.attempt.agent, "Agent");
    // Policy-decided requests carry no user choice.
    EXPECT_FALSE(r.choice);

    auto p = pending(a.client, now);
    EXPECT_EQ(p.reason, kPendingReason);
    EXPECT_EQ(p.assessment.score, 95);

    // A shell action must name the literal resource "command" with a file count of 0; it is never
    // granted by policy alone, so it waits for the user.
    auto shell = submit(a.client, input(ActionKind::Shell, "command", 0), now);
    ASSERT_TRUE(shell);
    EXPECT_EQ(shell->state, RequestState::Pending);

    auto refused = submit(a.client, input(ActionKind::Shell, "ls -la", 0), now);
    EXPECT_EQ(error_of(refused), "Shell resource must be the literal 'command'; do not send raw commands.");
    // The refused shell submission stored nothing: the 3 rows are the ready read, the pending read
    // and the accepted shell request.
    EXPECT_EQ(scalar("SELECT count(*) FROM permission_requests"), 3);

    auto stored = decode_request(store(), r.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, r);
    // The fingerprint is the JSON array [kind, resource, file count] that idempotency compares on
    // retries.
    EXPECT_EQ(text("SELECT fingerprint FROM permission_requests WHERE id='" + r.id + "'"),
              R"(["read_file","/Users/demo/readme.md",1])");
}

TEST_F(Lifecycle, RetriesAreIdempotentPerIntegration) {
    auto a = enrolled("Agent");
    auto b = enrolled("Other");
    const auto now = now_ms();
    const std::string id = *new_uuid();
    auto first = submit(a.client, input(ActionKind::ModifyFiles, "C:/Data/", 2, id), now);
    ASSERT_TRUE(first) << first.error();

    std::string upper = id;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    // The retry spells the same requestId in uppercase inside braces, and the resource with
    // another case, backslash and no trailing slash. Both normalise to the first submission's
    // values, so the original row comes back. Its expires_at is unchanged, so a retry 5000 ms
    // later does not extend the grant.
    auto retry = submit(a.client, input(ActionKind::ModifyFiles, "c:\\data", 2, "{" + upper + "}"), now + 5000);
    ASSERT_TRUE(retry) << retry.error();
    EXPECT_EQ(retry->id, first->id);
    EXPECT_EQ(retry->expires_at, first->expires_at);

    const std::string reused = "requestId was already used with different action metadata.";
    // Reusing a requestId with a different count, resource or kind is refused rather than creating
    // a second request.
    EXPECT_EQ(error_of(submit(a.client, input(ActionKind::ModifyFiles, "C:/Data/", 3, id), now)), reused);
    EXPECT_EQ(error_of(submit(a.client, input(ActionKind::ModifyFiles, "C:/Other", 2, id), now)), reused);
    EXPECT_EQ(error_of(submit(a.client, input(ActionKind::DeleteFiles, "C:/Data/", 2, id), now)), reused);

    // Idempotency keys are scoped per integration: another client with the same requestId gets its
    // own row.
    auto theirs = submit(b.client, input(ActionKind::ModifyFiles, "C:/Data/", 2, id), now);
    ASSERT_TRUE(theirs) << theirs.error();
    EXPECT_NE(theirs->id, first->id);
    EXPECT_EQ(theirs->request_id, first->request_id);

    // A retry at or after expiry returns the original row, now marked Expired, instead of opening
    // a new request. The table holds just the two rows from a and b.
    auto late = submit(a.client, input(ActionKind::ModifyFiles, "C:/Data/", 2, id), first->expires_at);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->id, first->id);
    EXPECT_EQ(late->state, RequestState::Expired);
    EXPECT_EQ(late->reason, std::string(kExpiredReason));
    EXPECT_EQ(scalar("SELECT count(*) FROM permission_requests"), 2);
}

TEST_F(Lifecycle, ActiveCapacityFailsClosedUntilOneExpires) {
    auto a = enrolled("Agent");
    const auto now = now_ms();
    // 255 pending rows plus 1 ready row make 256 open rows for this client. Consumed rows do not
    // count toward this cap.
    insert_rows(a.client.id, 255, "pending", now + 60000);
    insert_rows(a.client.id, 1, "ready", now + 1000);
    insert_rows(a.client.id, 100, "consumed", now);
    EXPECT_EQ(error_of(submit(a.client, input(ActionKind::ReadFile, "/a", 1), now)), kCapacity);
    // At now + 1000 the ready row's expiry is reached (expiry is inclusive), leaving 255 open
    // rows. One new submission fits and brings the count back to 256, so the next is refused.
    auto next = submit(a.client, input(ActionKind::ReadFile, "/a", 1), now + 1000);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(error_of(submit(a.client, input(ActionKind::ReadFile, "/b", 1), now + 1000)), kCapacity);
}

// The caps hold whatever rowids the rows carry (the counts may be skipped only when the rowid
// range proves them small).
TEST_F(Lifecycle, ActiveCapacityWithRowidsBelowOne) {
    auto a = enrolled("Agent");
    const auto now = now_ms();
    insert_rows(a.client.id, 256, "pending", now + 60000);
    // Shifting every rowid by -1000 moves the rows to -999..-744, below one. The 256 open rows
    // must still be counted.
    sql("UPDATE permission_requests SET rowid=rowid-1000");
    EXPECT_EQ(error_of(submit(a.client, input(ActionKind::ReadFile, "/a", 1), now)), kCapacity);
    // Consuming the lowest-rowid row drops the open count to 255, which admits one submission.
    sql("UPDATE permission_requests SET state='consumed' WHERE rowid=(SELECT min(rowid) FROM permission_requests)");
    EXPECT_TRUE(submit(a.client, input(ActionKind::ReadFile, "/a", 1), now));
}

TEST_F(Lifecycle, LifetimeCapOfStoredRequests) {
    auto a = enrolled("Agent");
    const auto now = now_ms();
    // 49999 stored rows plus one new one reach the lifetime cap. The 50,000th row is accepted and
    // the next is refused, even though none of these rows is open.
    insert_rows(a.client.id, 49999, "consumed", now);
    ASSERT_TRUE(submit(a.client, input(ActionKind::ReadFile, "/a", 1), now));
    EXPECT_EQ(error_of(submit(a.client, input(ActionKind::ReadFile, "/b", 1), now)), kCapacity);
}

TEST_F(Lifecycle, BlockedIntegration) {
    auto a = enrolled("Code Assistant.EXE");
    const auto now = now_ms();
    auto earlier_ready = ready(a.client, now);
    auto earlier_pending = pending(a.client, now);
    // The blocked name differs from "Code Assistant.EXE" in case and surrounding spaces, so
    // matching trims and ignores case.
    block_in_place("  code assistant.exe ");

    auto denied = submit(a.client, input(ActionKind::ReadFile, "/Users/demo/readme.md", 1), now);
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->state, RequestState::Denied);
    // A blocked integration's new submissions are stored as Denied instead of failing, and the
    // block overrides any allow rule.
    EXPECT_EQ(denied->reason, "Application is explicitly blocked; this takes precedence over allow rules.");

    // The block applies to requests made before it: a ready grant can no longer be consumed, and a
    // pending one can no longer be allowed once or always.
    EXPECT_EQ(error_of(consume_permission(store(), earlier_ready.id, a.client.id, now)), "Integration is blocked.");
    EXPECT_EQ(error_of(decide_permission(store(), earlier_pending.id, Choice::AllowOnce, now)),
              "This integration is blocked in Settings.");
    EXPECT_EQ(error_of(decide_permission(store(), earlier_pending.id, Choice::AlwaysAllow, now)),
              "This integration is blocked in Settings.");
    // Blocking is still accepted on the earlier pending request and denies it.
    ASSERT_TRUE(decide_permission(store(), earlier_pending.id, Choice::Block, now));
    EXPECT_EQ(state_of(earlier_pending.id), RequestState::Denied);
}

TEST_F(Lifecycle, AllowRulesAreListedAndRevokedOneByOne) {
    auto a = enrolled("Agent");
    auto b = enrolled("Other");
    const auto now = now_ms();
    auto key = pending(a.client, now, "/home/ana/.ssh/id_ed25519");
    // The resource here has a trailing slash. The rule lists it without the slash, as the resource
    // key that matching uses.
    auto env = pending(a.client, now, "/home/ana/app/.env/");
    auto theirs = pending(b.client, now, "/home/ana/.ssh/id_ed25519");
    // Each AlwaysAllow decision creates one rule for its own integration, so a and b end up with
    // separate rules even for the same key file.
    for (const auto* p : {&key, &env, &theirs})
        ASSERT_TRUE(decide_permission(store(), p->id, Choice::AlwaysAllow, now));

    auto rules = integration_allow_rules(store());
    ASSERT_TRUE(rules) << rules.error();
    ASSERT_EQ(rules->size(), 3u);
    for (const auto& rule : *rules) {
        EXPECT_EQ(rule.kind, ActionKind::ReadFile);
        EXPECT_EQ(rule.file_count, 1u);
        // All three requests were submitted at the same `now`, so every rule shares key's
        // created_at.
        EXPECT_EQ(rule.created_at, key.created_at) << "the time of the request that was always allowed";
    }
    auto env_rule =
        std::find_if(rules->begin(), rules->end(), [](const auto& r) { return r.resource.ends_with(".env"); });
    ASSERT_NE(env_rule, rules->end());
    EXPECT_EQ(env_rule->resource, "/home/ana/app/.env") << "listed as matched: the resource key";
    EXPECT_EQ(env_rule->client_name, "Agent");
    // The rule's compact JSON fixes both the field names and their order.
    EXPECT_EQ(
        dump(env_rule->to_json()),
        R"({"clientId":")" + a.client.id +
            R"(","clientName":"Agent","kind":"read_file","resource":"/home/ana/app/.env","fileCount":1,"createdAt":")" +
            key.created_at + R"("})");

    // A ready grant under the rule, and an unrelated ready one: only the first is expired.
    auto granted = submit(a.client, input(ActionKind::ReadFile, "/home/ana/app/.env", 1), now);
    // This submission matches a's .env rule, so it is Ready at once.
    ASSERT_EQ(granted->state, RequestState::Ready);
    auto unrelated = ready(a.client, now);

    // A rule is identified by client, kind, resource and file count. Revoking it expires only the
    // open grants that rule produced.
    ASSERT_TRUE(revoke_integration_rule(store(), a.client.id, ActionKind::ReadFile, "/home/ana/app/.env", 1));
    EXPECT_EQ(*integration_rule_count(store()), 2u);
    EXPECT_EQ(state_of(granted->id), RequestState::Expired);
    EXPECT_EQ(state_of(unrelated.id), RequestState::Ready);
    // key is the request that was always allowed for the SSH key path. It stays Ready because it
    // falls under a different rule.
    EXPECT_EQ(state_of(key.id), RequestState::Ready) << "another rule's grant stays";
    auto again = submit(a.client, input(ActionKind::ReadFile, "/home/ana/app/.env", 1), now);
    EXPECT_EQ(again->state, RequestState::Pending) << "the revoked rule no longer matches";
    auto still = submit(b.client, input(ActionKind::ReadFile, "/home/ana/.ssh/id_ed25519", 1), now);
    EXPECT_EQ(still->state, RequestState::Ready) << "the other integration's rule stays";

    // A second revocation of the same rule is an error and leaves the count unchanged.
    EXPECT_EQ(error_of(revoke_integration_rule(store(), a.client.id, ActionKind::ReadFile, "/home/ana/app/.env", 1)),
              "This allow exception no longer exists.");
    EXPECT_EQ(*integration_rule_count(store()), 2u);
}

TEST_F(Lifecycle, AlwaysAllowThenBlockOnIdenticalRequests) {
    auto a = enrolled("Agent");
    auto b = enrolled("Other");
    const auto now = now_ms();
    auto first = pending(a.client, now);
    // first and second are identical pending reads from the same client; without a requestId each
    // gets its own row.
    auto second = pending(a.client, now);
    auto theirs = pending(b.client, now);

    ASSERT_TRUE(decide_permission(store(), first.id, Choice::AlwaysAllow, now));
    EXPECT_EQ(*integration_rule_count(store()), 1u);
    auto decided = decode_request(store(), first.id);
    EXPECT_EQ(decided->state, RequestState::Ready);
    EXPECT_EQ(decided->choice, Choice::AlwaysAllow);
    // The choice column stores the choice as a JSON string.
    EXPECT_EQ(text("SELECT choice FROM permission_requests WHERE id='" + first.id + "'"), "\"ALWAYS_ALLOW\"");
    EXPECT_EQ(decided->reason, "User approved this declared action. Permission must be consumed once before expiry.");
    // Approving a request does not extend its lifetime.
    EXPECT_EQ(decided->expires_at, first.expires_at);

    auto later = submit(a.client, input(ActionKind::ReadFile, "/Users/demo/.env", 1), now);
    EXPECT_EQ(later->state, RequestState::Ready);
    EXPECT_EQ(later->reason, "An exact agent/action/resource allow rule matched.");
    // Rules match exactly: the same resource with a count of 2 instead of 1 waits for the user.
    auto other_count = submit(a.client, input(ActionKind::ReadFile, "/Users/demo/.env", 2), now);
    EXPECT_EQ(other_count->state, RequestState::Pending) << "the rule is exact";
    auto other_client = submit(b.client, input(ActionKind::ReadFile, "/Users/demo/.env", 1), now);
    EXPECT_EQ(other_client->state, RequestState::Pending) << "the rule belongs to one integration";

    // Blocking an identical request removes the rule the first decision created, dropping the
    // count from 1 to 0.
    ASSERT_TRUE(decide_permission(store(), second.id, Choice::Block, now));
    EXPECT_EQ(*integration_rule_count(store()), 0u);
    auto blocked = decode_request(store(), second.id);
    EXPECT_EQ(blocked->state, RequestState::Denied);
    EXPECT_EQ(blocked->reason, "User denied this permission request.");
    // A request that has been decided cannot be decided again.
    EXPECT_EQ(error_of(decide_permission(store(), second.id, Choice::AllowOnce, now)),
              "Only a pending, unexpired request can be decided.");

    auto shell = submit(a.client, input(ActionKind::Shell, "command", 0), now);
    // Shell actions refuse AlwaysAllow. The refusal leaves the request pending and creates no
    // rule.
    EXPECT_EQ(error_of(decide_permission(store(), shell->id, Choice::AlwaysAllow, now)),
              "Commands and transfers require per-request approval; their metadata is too broad for a persistent "
              "exception.");
    EXPECT_EQ(state_of(shell->id), RequestState::Pending);
    EXPECT_EQ(*integration_rule_count(store()), 0u);
    // AllowOnce approves only this request and never creates a rule.
    ASSERT_TRUE(decide_permission(store(), theirs.id, Choice::AllowOnce, now));
    EXPECT_EQ(*integration_rule_count(store()), 0u);
}

TEST_F(Lifecycle, ConsumeExactlyOnceByItsOwner) {
    auto a = enrolled("Agent");
    auto b = enrolled("Other");
    const auto now = now_ms();
    auto r = ready(a.client, now);

    // Another client's request reads as "Request not found.", the same as an unknown id, so a
    // client cannot tell whether someone else's id exists.
    EXPECT_EQ(error_of(permission_for(store(), r.id, b.client.id, now)), "Request not found.");
    EXPECT_EQ(error_of(consume_permission(store(), r.id, b.client.id, now)), "Request not found.");
    EXPECT_EQ(error_of(consume_permission(store(), *new_uuid(), a.client.id, now)), "Request not found.");

    auto used = consume_permission(store(), r.id, a.client.id, now + 1);
    ASSERT_TRUE(used) << used.error();
    EXPECT_EQ(used->state, RequestState::Consumed);
    // Consumption is one-time: the second attempt gets the shared not-ready sentence.
    EXPECT_EQ(error_of(consume_permission(store(), r.id, a.client.id, now + 2)), kNotReady);

    auto p = pending(a.client, now);
    EXPECT_EQ(error_of(consume_permission(store(), p.id, a.client.id, now)), kNotReady);
    auto late = ready(a.client, now);
    // Consuming exactly at expires_at is refused, and the attempt also marks the request Expired.
    EXPECT_EQ(error_of(consume_permission(store(), late.id, a.client.id, late.expires_at)), kNotReady);
    EXPECT_EQ(state_of(late.id), RequestState::Expired);
}

// The answers' JSON is the compact writer's text of the record, also when it reuses the text
// written at submission; a consumed request is what reading it back gives.
TEST_F(Lifecycle, RequestJsonAndConsumedRecordMatchAFreshRead) {
    auto a = enrolled("Agent");
    const auto now = now_ms();
    auto r = ready(a.client, now);
    // request_json must give the same text as serialising the record fresh, whether the record
    // comes from submission, a poll or consumption.
    EXPECT_EQ(request_json(r), dump(r.to_json()));
    auto polled = permission_for(store(), r.id, a.client.id, now);
    ASSERT_TRUE(polled);
    EXPECT_EQ(*polled, r);
    EXPECT_EQ(request_json(*polled), dump(r.to_json()));
    auto consumed = consume_permission(store(), r.id, a.client.id, now);
    ASSERT_TRUE(consumed) << consumed.error();
    EXPECT_EQ(consumed->state, RequestState::Consumed);
    // The consumed record returned matches what decode_request reads back for that id.
    EXPECT_EQ(*consumed, decode_request(store(), r.id).value());
    EXPECT_EQ(request_json(*consumed), dump(consumed->to_json()));
    PermissionRequest changed = r;
    changed.reason = "other";
    // A copy with a changed field serialises with its own fields, not the text stored at
    // submission.
    EXPECT_EQ(request_json(changed), dump(changed.to_json()));
}

TEST_F(Lifecycle, DecisionAtExpiryIsRefusedAndExpiresIt) {
    auto a = enrolled("Agent");
    const auto now = now_ms();
    auto p = pending(a.client, now);
    // A second identical pending request, with the same expires_at as p, can still be decided one
    // millisecond before expiry.
    ASSERT_TRUE(decide_permission(store(), pending(a.client, now).id, Choice::AllowOnce, p.expires_at - 1));
    EXPECT_EQ(error_of(decide_permission(store(), p.id, Choice::AllowOnce, p.expires_at)),
              "Only a pending, unexpired request can be decided.");
    // Reading a request at its expiry both reports it and marks it Expired, with the shared
    // expired reason.
    auto read = permission_for(store(), p.id, a.client.id, p.expires_at);
    EXPECT_EQ(read->state, RequestState::Expired);
    EXPECT_EQ(read->reason, std::string(kExpiredReason));
    EXPECT_EQ(error_of(decide_permission(store(), *new_uuid(), Choice::Block, now)), "Request not found.");
    // A lone pending request, read at exactly its expiresAt, has expired (expiry is inclusive).
    auto lone = pending(a.client, now, "/Users/demo/.aws/credentials");
    // One millisecond before expires_at the request still reads as Pending.
    EXPECT_EQ(permission_for(store(), lone.id, a.client.id, lone.expires_at - 1)->state, RequestState::Pending);
    EXPECT_EQ(permission_for(store(), lone.id, a.client.id, lone.expires_at)->state, RequestState::Expired);
}

// Every write of an operation lands together or not at all: a statement made to fail half-way
// (by a trigger, as a full disk or a lost race would) leaves the database as it was.
TEST_F(Lifecycle, OperationsFailingHalfWayChangeNothing) {
    auto a = enrolled("Agent");
    const auto now = now_ms();
    // Snapshots every request's id, state and choice, every rule and every client's revoked flag,
    // so any partial write by an operation changes the string.
    auto rows = [&] {
        return text(
                   "SELECT group_concat(id||':'||state||':'||coalesce(choice,''),',') FROM "
                   "(SELECT * FROM permission_requests ORDER BY id)") +
               "|" + text("SELECT group_concat(kind||resource,',') FROM integration_allow_rules") + "|" +
               text("SELECT group_concat(id||revoked,',') FROM integration_clients");
    };
    // Gives a an allow rule, so revocation and clearing have rules to delete.
    auto rule_for = [&](const std::string& resource) {
        auto p = pending(a.client, now, resource);
        ASSERT_TRUE(decide_permission(store(), p.id, Choice::AlwaysAllow, now));
    };
    rule_for("/Users/demo/.ssh/id_ed25519");
    auto open = pending(a.client, now);
    // Submitted 200000 ms in the past and never read since, so its row still says pending. The
    // submission case expires such rows first; that expiry must roll back together with the failed
    // insert.
    auto due = pending(a.client, now - 200'000, "/Users/demo/project/.env");  // due, not yet marked

    struct Case {
        std::string name, trigger;
        std::function<Result<void>()> run;
    };
    // Each trigger aborts a write that comes after an earlier write of the same operation. An
    // equal snapshot afterwards therefore shows the earlier writes were undone too.
    const std::vector<Case> cases{
        {"submission after expiring due requests", "BEFORE INSERT ON permission_requests",
         [&]() -> Result<void> {
             KORVANE_TRY(submit(a.client, input(ActionKind::ReadFile, "/Users/demo/b.md", 1), now));
             return ok();
         }},
        {"always-allow: the rule, then the request", "BEFORE UPDATE OF choice ON permission_requests",
         [&] { return decide_permission(store(), open.id, Choice::AlwaysAllow, now); }},
        {"revocation: client, requests, then rules", "BEFORE DELETE ON integration_allow_rules",
         [&] { return revoke_client(store(), a.client.id); }},
        {"clearing: rules, then requests", "BEFORE UPDATE ON permission_requests",
         [&] { return clear_integration_rules(store()); }},
    };
    for (const auto& c : cases) {
        const std::string before = rows();
        // RAISE(ABORT) fails the statement the trigger fires on. The operation must report only
        // the fixed storage sentence.
        sql("CREATE TRIGGER fail_half_way " + c.trigger + " BEGIN SELECT RAISE(ABORT,'disk full'); END");
        auto result = c.run();
        // Dropped before the assertions, so a failing case cannot leave the trigger active for the
        // next one.
        sql("DROP TRIGGER fail_half_way");
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(error_of(result), "Local storage operation failed.") << c.name;
        EXPECT_EQ(rows(), before) << c.name;
    }
    // With the triggers gone, a plain read finally expires the due request, showing the expiry was
    // truly rolled back earlier.
    EXPECT_EQ(permission_for(store(), due.id, a.client.id, now)->state, RequestState::Expired);
}

// The guarded updates refuse when the row changed between reading and writing, and the decision
// then leaves nothing behind: not its allow rule either.
TEST_F(Lifecycle, RaceGuardsRefuseAChangedRowAndRollBack) {
    auto a = enrolled("Agent");
    const auto now = now_ms();
    auto p = pending(a.client, now);
    // Another writer decides the request between the read and the guarded update.
    sql("CREATE TRIGGER other_writer AFTER INSERT ON integration_allow_rules BEGIN "
        "UPDATE permission_requests SET state='denied' WHERE id='" +
        p.id + "'; END");
    EXPECT_EQ(decide_permission(store(), p.id, Choice::AlwaysAllow, now).error(),
              "The request changed before this decision could be saved.");
    sql("DROP TRIGGER other_writer");
    // The refusal rolls back the whole decision, including the other writer's update inside it.
    // The request is pending again and no rule remains.
    EXPECT_EQ(state_of(p.id), RequestState::Pending);
    EXPECT_EQ(*integration_rule_count(store()), 0u);

    auto r = ready(a.client, now);
    // The row is no longer ready when the consuming update runs.
    sql("CREATE TRIGGER other_consumer BEFORE UPDATE ON permission_requests BEGIN SELECT RAISE(IGNORE); END");
    EXPECT_EQ(error_of(consume_permission(store(), r.id, a.client.id, now)), "Permission could not be consumed.");
    sql("DROP TRIGGER other_consumer");
    EXPECT_EQ(state_of(r.id), RequestState::Ready);
    // With the trigger gone, the same request can still be consumed, so the failed attempt did not
    // spend it.
    EXPECT_TRUE(consume_permission(store(), r.id, a.client.id, now));
}

TEST_F(Lifecycle, RevocationAndClearingVoidOpenGrants) {
    auto a = enrolled("Agent");
    auto b = enrolled("Other");
    const auto now = now_ms();
    auto p = pending(a.client, now);
    // p becomes Ready under a's rule, and theirs_p becomes Ready under b's rule.
    ASSERT_TRUE(decide_permission(store(), p.id, Choice::AlwaysAllow, now));
    auto theirs_p = pending(b.client, now);
    ASSERT_TRUE(decide_permission(store(), theirs_p.id, Choice::AlwaysAllow, now));
    auto theirs_open = pending(b.client, now, "/Users/demo/.ssh/id_ed25519");
    auto consumed = ready(a.client, now);
    ASSERT_TRUE(consume_permission(store(), consumed.id, a.client.id, now));

    ASSERT_TRUE(revoke_client(store(), a.client.id));
    // Revoking a expires its open grant and removes its rule. Its consumed request and b's grant
    // and rule are left as they were.
    EXPECT_EQ(state_of(p.id), RequestState::Expired);
    EXPECT_EQ(state_of(consumed.id), RequestState::Consumed);
    EXPECT_EQ(state_of(theirs_p.id), RequestState::Ready);
    EXPECT_EQ(*integration_rule_count(store()), 1u);
    // The stored revoked flag is checked on submission, even with a client object obtained before
    // revocation.
    EXPECT_EQ(error_of(submit(a.client, input(ActionKind::ReadFile, "/x", 1), now)), "Integration revoked.");

    ASSERT_TRUE(clear_integration_rules(store()));
    EXPECT_EQ(*integration_rule_count(store()), 0u);
    // Clearing removes every rule and expires every pending or ready request, including b's
    // pending one that no rule produced.
    EXPECT_EQ(state_of(theirs_p.id), RequestState::Expired);
    EXPECT_EQ(state_of(theirs_open.id), RequestState::Expired);
    EXPECT_EQ(scalar("SELECT count(*) FROM permission_requests WHERE state IN ('pending','ready')"), 0);
}

TEST_F(Lifecycle, RevokedIntegrationCannotConsumeOrBeApproved) {
    auto a = enrolled("Agent");
    const auto now = now_ms();
    auto r = ready(a.client, now);
    auto p = pending(a.client, now);
    // Only the revoked flag changes, as if a revocation raced this request.
    sql("UPDATE integration_clients SET revoked=1 WHERE id='" + a.client.id + "'");
    // Both consumption and decisions check the stored revoked flag themselves, not only
    // authentication.
    EXPECT_EQ(error_of(consume_permission(store(), r.id, a.client.id, now)), "Integration revoked.");
    EXPECT_EQ(error_of(decide_permission(store(), p.id, Choice::AllowOnce, now)), "Integration revoked.");
    EXPECT_EQ(state_of(p.id), RequestState::Pending) << "a failed decision changes nothing";
}

TEST_F(Lifecycle, ListingAppliesExpiryAndColumnsWin) {
    auto a = enrolled("Agent");
    const auto now = now_ms();
    // Submitted 120000 ms ago, so its expiry falls exactly at `now` and the listing reports it
    // Expired.
    auto old_one = ready(a.client, now - 120000);
    auto newer = pending(a.client, now);
    // Only the columns change; the payload still records a pending request with no choice.
    sql("UPDATE permission_requests SET choice='\"BLOCK\"', state='denied' WHERE id='" + newer.id + "'");

    auto list = permission_requests(store(), now);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 2u);
    // The listing puts the newer request first, and its state and choice come from the columns
    // rather than the payload.
    EXPECT_EQ((*list)[0].id, newer.id);
    EXPECT_EQ((*list)[0].state, RequestState::Denied);
    EXPECT_EQ((*list)[0].choice, Choice::Block);
    EXPECT_EQ((*list)[1].id, old_one.id);
    EXPECT_EQ((*list)[1].state, RequestState::Expired);
    EXPECT_EQ((*list)[1].reason, std::string(kExpiredReason));

    // A damaged row reports only the fixed storage sentence, and fails the whole list.
    sql("UPDATE permission_requests SET payload='{\"id\":' WHERE id='" + old_one.id + "'");
    EXPECT_EQ(error_of(permission_requests(store(), now)), "Local storage operation failed.");
    EXPECT_EQ(error_of(permission_for(store(), old_one.id, a.client.id, now)), "Local storage operation failed.");
}

TEST_F(Lifecycle, SavingSettingsExpiresOpenRequests) {
    auto a = enrolled("Agent");
    const auto now = now_ms();
    auto r = ready(a.client, now);
    // Saving settings, unlike block_in_place, expires every open request.
    save(default_settings());
    EXPECT_EQ(state_of(r.id), RequestState::Expired);
}

TEST_F(Lifecycle, ExpiryAndWithdrawalTouchOnlyOpenRequests) {
    // Gives the seeded rows an owner "c" so they can be inserted directly.
    sql("INSERT INTO integration_clients(id,name,token_hash,created_at) VALUES('c','n','h','t')");
    const auto seed = [&] {
        sql("DELETE FROM permission_requests");
        for (const char* state : {"pending", "ready", "denied", "expired", "consumed"})
            sql(std::string("INSERT INTO permission_requests VALUES('") + state + "','c','" + state + "','f','t',0,'" +
                state + "','{}',NULL)");
    };
    const auto states = [&] {
        std::vector<std::string> out;
        for (const char* id : {"consumed", "denied", "expired", "pending", "ready"})
            out.push_back(std::string(id) + "=" +
                          text(std::string("SELECT state FROM permission_requests WHERE id='") + id + "'"));
        return out;
    };
    seed();
    ASSERT_TRUE(expire_all_permissions(store()));
    // Bulk expiry changes only pending and ready rows; denied, expired and consumed rows keep
    // their state.
    EXPECT_EQ(states(), (std::vector<std::string>{"consumed=consumed", "denied=denied", "expired=expired",
                                                  "pending=expired", "ready=expired"}));

    // Withdrawing a phone's approvals expires only those still ready; unknown ids change nothing.
    seed();
    const std::vector<std::string> ids{"pending", "ready", "consumed", "unknown"};
    // Only "ready" changes: "pending" is not ready, "consumed" is already finished, and "unknown"
    // matches no row.
    ASSERT_TRUE(withdraw_ready(store(), ids));
    EXPECT_EQ(states(), (std::vector<std::string>{"consumed=consumed", "denied=denied", "expired=expired",
                                                  "pending=pending", "ready=expired"}));

    // A failure shows only the fixed sentence; the cause stays for the log.
    sql("DROP TABLE phone_receipts; DROP TABLE permission_requests;");
    auto failed = expire_all_permissions(store());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Local storage operation failed.");
    EXPECT_EQ(failed.code(), FailureCode::storage);
    // The user-facing text stays fixed, while the failure's cause keeps the storage error naming
    // the missing table for the log.
    EXPECT_NE(failed.failure().cause.find("permission_requests"), std::string::npos) << failed.failure().cause;
    EXPECT_FALSE(withdraw_ready(store(), ids));
}

}  // namespace
