// Permission lifecycle on the Store. Callers hold the store lock for each whole call.
#include "broker/lifecycle.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "policy/risk.hpp"
#include "store/settings.hpp"

namespace korvane::broker {

namespace {

// Storage faults lose their cause: only the fixed sentence leaves the broker.
#define BROKER_DB_TRY(expr)                                         \
    do {                                                            \
        auto&& broker_db_result_ = (expr);                          \
        if (!broker_db_result_) return db_error(broker_db_result_); \
    } while (0)
// The temporary is named after the line, so several uses in one scope do not clash, while two uses
// on one line would. The result is checked before it is moved, so `var` is assigned only on
// success.
#define BROKER_DB_ASSIGN(var, expr) BROKER_DB_ASSIGN_IMPL(var, expr, KORVANE_CONCAT(broker_db_, __LINE__))
// `var` is a declaration and `tmp` a name, so neither can be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define BROKER_DB_ASSIGN_IMPL(var, expr, tmp) \
    auto tmp = (expr);                        \
    if (!tmp) return db_error(tmp);           \
    var = std::move(*tmp)
// NOLINTEND(bugprone-macro-parentheses)

constexpr std::string_view kBadName = "Integration name must contain 1\u201364 printable characters.";
constexpr std::string_view kTooManyClients = "Revoke an integration before enrolling another (limit 50).";
constexpr std::string_view kNameTaken = "An active integration already uses this name.";
constexpr std::string_view kUnauthorized = "Unauthorized.";
constexpr std::string_view kClientNotFound = "Integration not found.";
constexpr std::string_view kReusedRequestId = "requestId was already used with different action metadata.";
constexpr std::string_view kRevoked = "Integration revoked.";
constexpr std::string_view kCapacity = "Permission request capacity reached; requests fail closed.";
constexpr std::string_view kNotReady = "Permission is not ready, has expired, or has already been consumed.";
constexpr std::string_view kBlockedConsume = "Integration is blocked.";
constexpr std::string_view kNotConsumed = "Permission could not be consumed.";
constexpr std::string_view kNotPending = "Only a pending, unexpired request can be decided.";
constexpr std::string_view kBlockedDecide = "This integration is blocked in Settings.";
constexpr std::string_view kTooBroad =
    "Commands and transfers require per-request approval; their metadata is too broad for a persistent "
    "exception.";
constexpr std::string_view kRuleNotFound = "This allow exception no longer exists.";
constexpr std::string_view kChanged = "The request changed before this decision could be saved.";

constexpr std::string_view kPendingReason = "Waiting for user approval. No permission has been granted.";
constexpr std::string_view kDeniedByUser = "User denied this permission request.";
constexpr std::string_view kApprovedByUser =
    "User approved this declared action. Permission must be consumed once before expiry.";

// This is compared with trimmed.size(), so the limit counts bytes. A name of 40 two-byte
// characters is 80 bytes and is refused.
constexpr std::size_t kMaxNameBytes = 64;

// Every refusal carries the code the service answers it by (see routes.cpp): a submission that
// cannot be accepted as it stands is invalid_input, a request or grant in the wrong state a
// conflict.
Failure failure(FailureCode code, std::string_view sentence) { return fail(code, std::string(sentence)); }

// The stored settings, read on every call. Parsing is skipped when the stored text is byte for
// byte the one parsed last on this thread, so a change is always seen at once.
Result<std::shared_ptr<const Settings>> load_settings(Store& store) {
    struct Parsed {
        std::string text;
        std::shared_ptr<const Settings> value;
    };
    // Being thread_local, the cache needs no lock. Each thread keeps its own last text and parsed
    // value, so two threads reading the same settings each parse them once.
    thread_local Parsed last;
    BROKER_DB_ASSIGN(auto text, settings_payload(store));
    // The first call, or any change in the stored text, parses again. Equal text returns the
    // shared pointer already held, without a new Settings.
    if (!last.value || text != last.text) {
        // A parse failure returns before `last` is touched, so the previous text and value stay
        // cached.
        BROKER_DB_ASSIGN(auto parsed, from_json_text<Settings>(text));
        last.value = std::make_shared<const Settings>(std::move(parsed));
        last.text = std::move(text);
    }
    return last.value;
}

bool is_blocked(const Settings& settings, std::string_view agent) {
    // Both the agent and every entry pass through normalize, so the match ignores whatever
    // normalize folds. An empty blocked list never blocks.
    const std::string key = normalize(agent);
    for (const auto& entry : settings.blocked_applications)
        if (normalize(entry) == key) return true;
    return false;
}

// Only unrevoked rows count, and an unknown id gives false rather than a failure.
Result<bool> client_active(Store& store, std::string_view client_id) {
    BROKER_DB_ASSIGN(auto stmt,
                     store.prepare("SELECT EXISTS(SELECT 1 FROM integration_clients WHERE id=?1 AND revoked=0)"));
    BROKER_DB_ASSIGN(auto exists, stmt.bind_all(client_id).scalar_int64());
    return exists != 0;
}

// `sql` must yield a single integer, for example a COUNT(*).
Result<std::int64_t> count(Store& store, std::string_view sql) {
    BROKER_DB_ASSIGN(auto stmt, store.prepare(sql));
    BROKER_DB_ASSIGN(auto n, stmt.scalar_int64());
    return n;
}

// Whether a new request would exceed the open or the lifetime cap. Counting every stored row
// reads the whole table, so the counts run only when the rowid range leaves room for them to
// matter: rowids are distinct integers, so with the smallest at least 1 there are at most as
// many rows as the largest rowid.
Result<bool> at_capacity(Store& store) {
    // A single row with two subqueries. On an empty table both values are null.
    BROKER_DB_ASSIGN(auto range, store.prepare("SELECT (SELECT min(rowid) FROM permission_requests),"
                                               "(SELECT max(rowid) FROM permission_requests)"));
    BROKER_DB_ASSIGN(bool row, range.step());
    if (!row) return db_error(fail("the capacity query returned no row"));
    // Rowids are distinct integers, so when the smallest is at least 1 there are at most as many
    // rows as the largest rowid. For example, rowids 3 to 40 mean at most 40 rows. If 40 is below
    // kMaxActiveRequests, no count can reach the cap and both full counts are skipped.
    const bool bounded = range.is_null(0) || range.column_int64(0) >= 1;
    const std::int64_t most = range.column_int64(1);
    if (bounded && most < kMaxActiveRequests) return false;
    BROKER_DB_ASSIGN(auto open_count,
                     count(store, "SELECT COUNT(*) FROM permission_requests WHERE state IN ('pending','ready')"));
    // `open_count > kMaxActiveRequests - 1` holds once the open requests already equal the cap, so
    // one more would exceed it.
    if (open_count > kMaxActiveRequests - 1) return true;
    // The same rowid bound then spares the full-table count for the lifetime cap.
    if (bounded && most < kMaxStoredRequests) return false;
    BROKER_DB_ASSIGN(auto total_count, count(store, "SELECT COUNT(*) FROM permission_requests"));
    // The comparison is `>=`: a table holding exactly kMaxStoredRequests rows takes no further
    // request.
    return total_count >= kMaxStoredRequests;
}

// Columns are read in the order id, name, created_at, revoked, which matches both SELECTs that
// feed this function.
IntegrationClient client_from_row(const sql::Statement& stmt) {
    IntegrationClient client;
    client.id = stmt.column_text(0);
    client.name = stmt.column_text(1);
    client.created_at = stmt.column_text(2);
    client.revoked = stmt.column_int64(3) != 0;
    return client;
}

// Requests parsed from, or written as, payload texts on this thread, keyed by the exact text: a
// request is usually read again right after it was written (polled, then consumed), and reading
// the same bytes again must give the same record, so a match skips the JSON parse. A text this
// thread wrote itself (`written`) is also what request_json gives for an equal record.
class PayloadMemo {
public:
    // Default slots have empty text, and the emptiness check keeps them from ever matching.
    const PermissionRequest* find(std::string_view text) const {
        for (const auto& entry : entries_)
            if (entry.text == text && !entry.text.empty()) return &entry.request;
        return nullptr;
    }
    // Only entries stored as written are searched, and they match by whole-record equality. A
    // record equal to none of them gets nullptr and is dumped afresh by request_json.
    const std::string* written_as(const PermissionRequest& request) const {
        for (const auto& entry : entries_)
            if (entry.written && entry.request == request) return &entry.text;
        return nullptr;
    }
    // This is a 16-slot ring in which each call overwrites the oldest slot, so the 17th remembered
    // text replaces the first.
    void remember(std::string text, const PermissionRequest& request, bool written) {
        entries_[next_] = Entry{std::move(text), request, written};
        next_ = (next_ + 1) % entries_.size();
    }

private:
    struct Entry {
        std::string text;
        PermissionRequest request;
        bool written = false;
    };
    std::array<Entry, 16> entries_;
    std::size_t next_ = 0;
};

// The memo is per thread and unlocked; another thread's writes never appear in it.
thread_local PayloadMemo payloads;

bool is_command_or_transfer(ActionKind kind) {
    return kind == ActionKind::PowerShell || kind == ActionKind::Shell || kind == ActionKind::OutboundTransfer;
}

}  // namespace

Result<PermissionRequest> decode_request(Store& store, std::string_view id) {
    BROKER_DB_ASSIGN(auto stmt, store.prepare("SELECT payload,state,choice FROM permission_requests WHERE id=?1"));
    BROKER_DB_ASSIGN(bool row, stmt.bind_all(id).step());
    if (!row) return failure(FailureCode::not_found, kRequestNotFound);
    std::string payload = stmt.column_text(0);
    PermissionRequest request;
    // On a hit the cached record is copied. On a miss the payload is parsed and remembered as
    // read, not written, so request_json never hands back this text.
    if (const PermissionRequest* known = payloads.find(payload)) {
        request = *known;
    } else {
        BROKER_DB_ASSIGN(request, from_json_text<PermissionRequest>(payload));
        payloads.remember(std::move(payload), request, false);
    }
    // The state column overrides the payload's state. A request written as pending and later
    // expired by an UPDATE reads back as expired, and unknown state text is a storage error.
    auto state = enum_from_text<RequestState>(stmt.column_text(1));
    if (!state) return db_error(fail("unknown request state " + stmt.column_text(1)));
    request.state = *state;
    // The choice is taken from its own column, and only when that column is not null.
    if (auto choice_text = stmt.column_optional_text(2)) {
        BROKER_DB_ASSIGN(request.choice, from_json_text<Choice>(*choice_text));
    }
    // The SQL expiries change only the state column and leave the payload's reason, so an expired
    // request gets the fixed expired reason here.
    if (request.state == RequestState::Expired) request.reason = std::string(kExpiredReason);
    return request;
}

std::string request_json(const PermissionRequest& request) {
    // Reusing the exact text written for an equal record gives the same bytes as the stored
    // payload.
    if (const std::string* text = payloads.written_as(request)) return *text;
    return dump(request.to_json());
}

Result<Enrollment> enroll(Store& store, std::string_view name) {
    // The checks run in this order: the name's shape, then the active-client count, then name
    // uniqueness.
    const std::string_view trimmed = trim_white_space(name);
    if (trimmed.empty() || trimmed.size() > kMaxNameBytes || has_control_characters(trimmed))
        return failure(FailureCode::invalid_input, kBadName);

    BROKER_DB_ASSIGN(auto active, count(store, "SELECT count(*) FROM integration_clients WHERE revoked=0"));
    // Because the test is `>=`, once active clients reach kMaxActiveClients the next enrollment is
    // a conflict. Revoked clients do not count toward the limit.
    if (active >= kMaxActiveClients) return failure(FailureCode::conflict, kTooManyClients);

    BROKER_DB_ASSIGN(auto taken_stmt, store.prepare("SELECT EXISTS(SELECT 1 FROM integration_clients WHERE "
                                                    "lower(name)=lower(?1) AND revoked=0)"));
    // Names are compared through SQL lower(), and only among unrevoked clients, so a revoked
    // client's name can be enrolled again.
    BROKER_DB_ASSIGN(auto taken, taken_stmt.bind_all(trimmed).scalar_int64());
    if (taken != 0) return failure(FailureCode::conflict, kNameTaken);

    Enrollment enrollment;
    KORVANE_ASSIGN(enrollment.client.id, new_uuid());
    enrollment.client.name = std::string(trimmed);
    enrollment.client.created_at = now_rfc3339();
    enrollment.client.revoked = false;
    // The token is returned to the caller, while only its hash is stored by the INSERT below.
    KORVANE_ASSIGN(enrollment.token, new_token());
    BROKER_DB_TRY(store.run("INSERT INTO integration_clients(id,name,token_hash,created_at) VALUES(?1,?2,?3,?4)",
                            enrollment.client.id, enrollment.client.name, token_hash(enrollment.token),
                            enrollment.client.created_at));
    return enrollment;
}

Result<IntegrationClient> authenticate(Store& store, std::string_view token) {
    // Only 64 hexadecimal characters, in upper or lower case, reach the store. Every refusal,
    // whether for shape or for an unknown token, uses the same code and sentence.
    if (token.size() != 64) return failure(FailureCode::rejected, kUnauthorized);
    for (char c : token)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return failure(FailureCode::rejected, kUnauthorized);
    // The `revoked=0` condition means a revoked client's token never authenticates.
    BROKER_DB_ASSIGN(auto stmt, store.prepare("SELECT id,name,created_at,revoked FROM integration_clients "
                                              "WHERE token_hash=?1 AND revoked=0"));
    BROKER_DB_ASSIGN(bool row, stmt.bind_all(token_hash(token)).step());
    if (!row) return failure(FailureCode::rejected, kUnauthorized);
    return client_from_row(stmt);
}

Result<void> revoke_client(Store& store, std::string_view client_id) {
    // The revocation flag, the expiry of the client's open requests and the deletion of its allow
    // rules are committed together in one transaction.
    BROKER_DB_ASSIGN(auto tx, store.begin());
    BROKER_DB_ASSIGN(auto update, store.prepare("UPDATE integration_clients SET revoked=1 WHERE id=?1"));
    BROKER_DB_TRY(update.bind_all(client_id).run());
    // A client id that matches no row returns not_found before the commit is reached.
    if (update.changes() == 0) return failure(FailureCode::not_found, kClientNotFound);
    // With no due time, every pending or ready request of this client expires, whatever its expiry
    // time.
    BROKER_DB_TRY(expire_open_permissions(store, std::nullopt, client_id));
    BROKER_DB_TRY(store.run("DELETE FROM integration_allow_rules WHERE client_id=?1", client_id));
    BROKER_DB_TRY(tx.commit());
    return ok();
}

Result<std::vector<IntegrationClient>> clients(Store& store) {
    // Clients are listed newest first, at most 100 of them, revoked ones included.
    BROKER_DB_ASSIGN(auto stmt, store.prepare("SELECT id,name,created_at,revoked FROM integration_clients "
                                              "ORDER BY created_at DESC LIMIT 100"));
    std::vector<IntegrationClient> out;
    for (;;) {
        BROKER_DB_ASSIGN(bool row, stmt.step());
        if (!row) break;
        out.push_back(client_from_row(stmt));
    }
    return out;
}

Result<void> expire_open_permissions(Store& store, std::optional<std::int64_t> due_by,
                                     std::optional<std::string_view> client_id) {
    // A null parameter acts as a wildcard: a null ?1 ignores the expiry time and a null ?2 covers
    // all clients. For example, due_by=1000 expires the open requests whose expires_at is 1000 or
    // less.
    BROKER_DB_TRY(
        store.run("UPDATE permission_requests SET state='expired' WHERE state IN "
                  "('pending','ready') AND (?1 IS NULL OR expires_at<=?1) AND "
                  "(?2 IS NULL OR client_id=?2)",
                  due_by, client_id));
    return ok();
}

// With no bounds, every pending and every ready request is expired.
Result<void> expire_all_permissions(Store& store) { return expire_open_permissions(store); }

// Only ready requests change; pending requests and unknown ids are left as they are.
Result<void> withdraw_ready(Store& store, std::span<const std::string> request_ids) {
    BROKER_DB_ASSIGN(auto update,
                     store.prepare("UPDATE permission_requests SET state='expired' WHERE id=?1 AND state='ready'"));
    for (const auto& id : request_ids) {
        BROKER_DB_TRY(update.bind_all(id).run());
        // reset() after each run lets the same statement be bound to the next id.
        update.reset();
    }
    return ok();
}

Result<void> expire_due(Store& store, std::int64_t now) {
    // Usually nothing is due: two index probes, read only, decide whether the update has any
    // row to change, so most calls take no write lock.
    BROKER_DB_ASSIGN(auto probe, store.prepare("SELECT EXISTS(SELECT 1 FROM permission_requests WHERE state='pending' "
                                               "AND expires_at<=?1) OR EXISTS(SELECT 1 FROM permission_requests "
                                               "WHERE state='ready' AND expires_at<=?1)"));
    BROKER_DB_ASSIGN(auto due, probe.bind_all(now).scalar_int64());
    // The probe yields 0 when nothing is due, and then no UPDATE runs.
    if (due == 0) return ok();
    BROKER_DB_TRY(expire_open_permissions(store, now));
    return ok();
}

Result<PermissionRequest> submit_permission(Store& store, const IntegrationClient& client, const PermissionInput& input,
                                            std::int64_t now) {
    KORVANE_TRY(validate(input));

    // Expiry, the requestId lookup, the capacity check and the insert all run in one transaction
    // and commit together.
    BROKER_DB_ASSIGN(auto tx, store.begin());
    // Due requests are expired first, so the capacity counts and any repeated request read current
    // states.
    KORVANE_TRY(expire_due(store, now));

    const std::string key = request_key(input);
    const std::string print = fingerprint(input.kind, input.resource, input.file_count);

    BROKER_DB_ASSIGN(auto existing, store.prepare("SELECT id,fingerprint FROM permission_requests WHERE "
                                                  "client_id=?1 AND request_key=?2"));
    BROKER_DB_ASSIGN(bool found, existing.bind_all(client.id, key).step());
    // When the same client reuses a key with the same fingerprint, the stored request is returned
    // as it stands, in whatever state, and no row is added. A different fingerprint is refused.
    if (found) {
        if (existing.column_text(1) != print) return failure(FailureCode::invalid_input, kReusedRequestId);
        KORVANE_ASSIGN(auto request, decode_request(store, existing.column_text(0)));
        BROKER_DB_TRY(tx.commit());
        return request;
    }

    // Whether the client is still active is checked only for new requests.
    BROKER_DB_ASSIGN(bool active, client_active(store, client.id));
    if (!active) return failure(FailureCode::invalid_input, kRevoked);

    BROKER_DB_ASSIGN(bool full, at_capacity(store));
    if (full) return failure(FailureCode::invalid_input, kCapacity);

    KORVANE_ASSIGN(auto current, load_settings(store));
    PermissionRequest request;
    request.attempt = attempt(input, client.name);
    request.assessment = RuleEngine().assess(request.attempt, *current);

    const std::string kind_text = enum_json(input.kind);
    const std::string resource = resource_key(input.resource);
    // The lookup uses the same four columns that apply_permission_decision writes for AlwaysAllow,
    // so a matching rule is passed to policy as true.
    BROKER_DB_ASSIGN(auto rule_stmt, store.prepare("SELECT EXISTS(SELECT 1 FROM integration_allow_rules WHERE "
                                                   "client_id=?1 AND kind=?2 AND resource=?3 AND file_count=?4)"));
    BROKER_DB_ASSIGN(auto rule, rule_stmt.bind_all(client.id, kind_text, resource, input.file_count).scalar_int64());

    const bool blocked = is_blocked(*current, client.name);
    const PolicyDecision decision = policy(request.attempt, request.assessment, *current, rule != 0);
    // A blocked client's request is stored as Denied, with the policy's reason, even when policy
    // would allow it.
    if (blocked) {
        request.state = RequestState::Denied;
        request.reason = decision.reason;
    } else if (decision.outcome == Outcome::Allowed) {
        request.state = RequestState::Ready;
        request.reason = decision.reason;
    } else {
        // The broker never denies on risk alone; it asks the user.
        request.state = RequestState::Pending;
        request.reason = std::string(kPendingReason);
    }
    KORVANE_ASSIGN(request.id, new_uuid());
    request.client_id = client.id;
    request.request_id = key;
    request.created_at = rfc3339_from_ms(now);
    // expires_at is in the clock's milliseconds, and the same value is written to the expires_at
    // column that the expiry queries compare.
    request.expires_at = now + kRequestLifetimeMs;
    request.choice = std::nullopt;

    std::string payload = dump(request.to_json());
    BROKER_DB_TRY(
        store.run("INSERT INTO permission_requests(id,client_id,request_key,fingerprint,created_at,"
                  "expires_at,state,payload) VALUES(?1,?2,?3,?4,?5,?6,?7,?8)",
                  request.id, request.client_id, key, print, request.created_at, request.expires_at,
                  std::string(enum_text(request.state)), payload));
    BROKER_DB_TRY(tx.commit());
    // The payload is remembered only after the commit succeeds, and as written, so request_json
    // for this same record returns the stored bytes.
    payloads.remember(std::move(payload), request, true);
    return request;
}

Result<PermissionRequest> permission_for(Store& store, std::string_view id, std::string_view client_id,
                                         std::int64_t now) {
    KORVANE_TRY(expire_due(store, now));
    KORVANE_ASSIGN(auto request, decode_request(store, id));
    // A request belonging to another client is answered exactly like a missing one.
    if (request.client_id != client_id) return failure(FailureCode::not_found, kRequestNotFound);
    return request;
}

Result<PermissionRequest> consume_permission(Store& store, std::string_view id, std::string_view client_id,
                                             std::int64_t now) {
    auto found = permission_for(store, id, client_id, now);
    // Nothing to consume is a refused consumption like any other, whatever the reason.
    if (!found && found.code() == FailureCode::not_found) return failure(FailureCode::conflict, found.error());
    if (!found) return found.failure();
    PermissionRequest request = std::move(*found);
    if (request.state != RequestState::Ready) return failure(FailureCode::conflict, kNotReady);
    // Revocation and blocking are checked again at consumption, so an approval given earlier is
    // not consumed once either applies.
    KORVANE_ASSIGN(bool active, client_active(store, client_id));
    if (!active) return failure(FailureCode::conflict, kRevoked);
    KORVANE_ASSIGN(auto current, load_settings(store));
    if (is_blocked(*current, request.attempt.agent)) return failure(FailureCode::conflict, kBlockedConsume);

    // The UPDATE re-checks that the request is ready and unexpired. With now=5000 and
    // expires_at=5000, `expires_at>?3` fails, nothing changes, and kNotConsumed is returned.
    BROKER_DB_ASSIGN(auto update, store.prepare("UPDATE permission_requests SET state='consumed' WHERE id=?1 AND "
                                                "client_id=?2 AND state='ready' AND expires_at>?3"));
    BROKER_DB_TRY(update.bind_all(id, client_id, now).run());
    if (update.changes() != 1) return failure(FailureCode::conflict, kNotConsumed);
    // What decode_request would now read: the same row under the same lock, only its state
    // column changed (a "ready" request keeps its payload's reason).
    request.state = RequestState::Consumed;
    return request;
}

// This runs no transaction of its own; decide_permission wraps it in one. Due requests are expired
// first, so a pending request past its time cannot be decided.
Result<void> apply_permission_decision(Store& store, std::string_view id, Choice choice, std::int64_t now) {
    KORVANE_TRY(expire_due(store, now));
    KORVANE_ASSIGN(auto request, decode_request(store, id));
    if (request.state != RequestState::Pending) return failure(FailureCode::conflict, kNotPending);
    KORVANE_ASSIGN(auto current, load_settings(store));
    // Block is still accepted for a blocked agent; every other choice is refused.
    if (choice != Choice::Block && is_blocked(*current, request.attempt.agent))
        return failure(FailureCode::conflict, kBlockedDecide);
    // AlwaysAllow on a command or transfer is refused before any write.
    if (choice == Choice::AlwaysAllow && is_command_or_transfer(request.attempt.kind))
        return failure(FailureCode::invalid_input, kTooBroad);
    KORVANE_ASSIGN(bool active, client_active(store, request.client_id));
    if (!active) return failure(FailureCode::conflict, kRevoked);

    const std::string kind_text = enum_json(request.attempt.kind);
    const std::string resource = resource_key(request.attempt.resource);
    // AlwaysAllow writes a rule keyed by the same client, kind, resource and file count that
    // submit_permission looks up. Block deletes that rule, and any other choice leaves rules
    // untouched.
    if (choice == Choice::AlwaysAllow) {
        BROKER_DB_TRY(
            store.run("INSERT OR IGNORE INTO integration_allow_rules(client_id,kind,resource,file_count) "
                      "VALUES(?1,?2,?3,?4)",
                      request.client_id, kind_text, resource, request.attempt.file_count));
    } else if (choice == Choice::Block) {
        BROKER_DB_TRY(
            store.run("DELETE FROM integration_allow_rules WHERE client_id=?1 AND kind=?2 AND resource=?3 "
                      "AND file_count=?4",
                      request.client_id, kind_text, resource, request.attempt.file_count));
    }

    // Every choice except Block makes the request ready.
    request.state = choice == Choice::Block ? RequestState::Denied : RequestState::Ready;
    request.choice = choice;
    request.reason = std::string(choice == Choice::Block ? kDeniedByUser : kApprovedByUser);

    // The payload is rewritten with the new reason and choice. The UPDATE applies only while the
    // row is still pending and unexpired at `now`; otherwise nothing changes and kChanged is
    // returned.
    BROKER_DB_ASSIGN(auto update, store.prepare("UPDATE permission_requests SET state=?1,choice=?2,payload=?3 WHERE "
                                                "id=?4 AND state='pending' AND expires_at>?5"));
    BROKER_DB_TRY(
        update.bind_all(std::string(enum_text(request.state)), enum_json(choice), dump(request.to_json()), id, now)
            .run());
    if (update.changes() != 1) return failure(FailureCode::conflict, kChanged);
    return ok();
}

// The commit is reached only when the decision applies in full.
Result<void> decide_permission(Store& store, std::string_view id, Choice choice, std::int64_t now) {
    BROKER_DB_ASSIGN(auto tx, store.begin());
    KORVANE_TRY(apply_permission_decision(store, id, choice, now));
    BROKER_DB_TRY(tx.commit());
    return ok();
}

Result<std::vector<PermissionRequest>> permission_requests(Store& store) {
    // This uses the current wall clock for the expiry check.
    return permission_requests(store, now_ms());
}

namespace {

// The requests whose ids `sql` selects, in its order; due requests are expired first.
Result<std::vector<PermissionRequest>> requests_by(Store& store, std::int64_t now, const char* sql) {
    KORVANE_TRY(expire_due(store, now));
    BROKER_DB_ASSIGN(auto stmt, store.prepare(sql));
    // All ids are read to the end before decode_request runs its own query for each one.
    std::vector<std::string> ids;
    for (;;) {
        BROKER_DB_ASSIGN(bool row, stmt.step());
        if (!row) break;
        ids.push_back(stmt.column_text(0));
    }
    std::vector<PermissionRequest> out;
    out.reserve(ids.size());
    for (const auto& id : ids) {
        KORVANE_ASSIGN(auto request, decode_request(store, id));
        out.push_back(std::move(request));
    }
    return out;
}

}  // namespace

Result<std::vector<PermissionRequest>> permission_requests(Store& store, std::int64_t now) {
    // Requests are listed newest first, with ties ordered by rowid, at most 300.
    return requests_by(store, now, "SELECT id FROM permission_requests ORDER BY created_at DESC,rowid DESC LIMIT 300");
}

Result<std::vector<PermissionRequest>> pending_requests(Store& store, std::int64_t now) {
    // Pending requests only, oldest first, at most 300.
    return requests_by(store, now,
                       "SELECT id FROM permission_requests WHERE state='pending' "
                       "ORDER BY created_at ASC,rowid ASC LIMIT 300");
}

Result<std::uint64_t> integration_rule_count(Store& store) {
    BROKER_DB_ASSIGN(auto n, count(store, "SELECT COUNT(*) FROM integration_allow_rules"));
    return static_cast<std::uint64_t>(n);
}

// Deleting every rule and expiring every open request are committed together, ready ones included.
Result<void> clear_integration_rules(Store& store) {
    BROKER_DB_ASSIGN(auto tx, store.begin());
    BROKER_DB_TRY(store.run("DELETE FROM integration_allow_rules"));
    BROKER_DB_TRY(expire_all_permissions(store));
    BROKER_DB_TRY(tx.commit());
    return ok();
}

Result<std::vector<IntegrationAllowRule>> integration_allow_rules(Store& store) {
    // The join lists only rules whose client row exists, and it carries the client's name.
    BROKER_DB_ASSIGN(auto stmt, store.prepare("SELECT r.client_id,c.name,r.kind,r.resource,r.file_count "
                                              "FROM integration_allow_rules r JOIN integration_clients c "
                                              "ON c.id=r.client_id"));
    // A rule's date is the latest creation time of this client's requests with the same
    // fingerprint that were decided AlwaysAllow. Being an aggregate, the query yields a row even
    // when it is null.
    BROKER_DB_ASSIGN(auto since, store.prepare("SELECT max(created_at) FROM permission_requests WHERE "
                                               "client_id=?1 AND fingerprint=?2 AND choice=?3"));
    const std::string always = enum_json(Choice::AlwaysAllow);
    std::vector<IntegrationAllowRule> out;
    for (;;) {
        BROKER_DB_ASSIGN(bool row, stmt.step());
        if (!row) break;
        IntegrationAllowRule rule;
        rule.client_id = stmt.column_text(0);
        rule.client_name = stmt.column_text(1);
        auto kind = from_json_text<ActionKind>(stmt.column_view(2));
        if (!kind) return db_error(kind);
        rule.kind = *kind;
        rule.resource = stmt.column_text(3);
        rule.file_count = static_cast<std::uint32_t>(stmt.column_int64(4));
        // The statement is reset before it is rebound for each rule.
        since.reset();
        BROKER_DB_ASSIGN(
            bool found,
            since.bind_all(rule.client_id, fingerprint(rule.kind, rule.resource, rule.file_count), always).step());
        if (found) rule.created_at = since.column_optional_text(0);
        out.push_back(std::move(rule));
    }
    // RFC 3339 texts in UTC with one offset sort by time; rules without a date go last.
    std::stable_sort(out.begin(), out.end(), [](const IntegrationAllowRule& a, const IntegrationAllowRule& b) {
        // Rules sort newest first by comparing text. A missing date becomes "", which sorts last,
        // and the stable sort keeps the query's order among equal dates.
        return a.created_at.value_or("") > b.created_at.value_or("");
    });
    return out;
}

Result<void> revoke_integration_rule(Store& store, std::string_view client_id, ActionKind kind,
                                     std::string_view resource, std::uint32_t file_count) {
    BROKER_DB_ASSIGN(auto tx, store.begin());
    BROKER_DB_ASSIGN(auto remove, store.prepare("DELETE FROM integration_allow_rules WHERE client_id=?1 AND kind=?2 "
                                                "AND resource=?3 AND file_count=?4"));
    BROKER_DB_TRY(remove.bind_all(client_id, enum_json(kind), resource, file_count).run());
    // No matching rule returns not_found before anything is expired.
    if (remove.changes() == 0) return failure(FailureCode::not_found, kRuleNotFound);
    // Ready requests with the rule's fingerprint are expired in the same transaction; pending,
    // denied and consumed requests are untouched.
    BROKER_DB_TRY(
        store.run("UPDATE permission_requests SET state='expired' WHERE client_id=?1 AND fingerprint=?2 "
                  "AND state='ready'",
                  client_id, fingerprint(kind, resource, file_count)));
    BROKER_DB_TRY(tx.commit());
    return ok();
}

}  // namespace korvane::broker
