// The broker's operations on the Store: enrolled integrations, permission requests with their
// lifecycle and one-time consumption, and the per-integration exact allow rules.
// Every function runs while its caller holds the store lock for the whole call; storage and JSON
// faults surface only as "Local storage operation failed.". `now` is now_ms() taken by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "broker/model.hpp"
#include "store/store.hpp"

namespace korvane::broker {

inline constexpr std::int64_t kMaxActiveClients = 50;
inline constexpr std::int64_t kMaxActiveRequests = 256;
inline constexpr std::int64_t kMaxStoredRequests = 50000;

// Reads one stored request; the state and choice columns win over the payload, and an expired
// request carries the expiry reason. "Request not found." when there is no such row.
Result<PermissionRequest> decode_request(Store& store, std::string_view id);

// The request's JSON text, exactly dump(request.to_json()); the text written for an equal record
// by a recent submission on this thread is reused instead of writing it again.
std::string request_json(const PermissionRequest& request);

// Enrols an integration by name; the Enrollment is the only place the plain token appears.
Result<Enrollment> enroll(Store& store, std::string_view name);

// The active integration owning this token, or "Unauthorized.".
Result<IntegrationClient> authenticate(Store& store, std::string_view token);

// Revokes for good; expires its pending and ready requests and deletes its allow rules.
Result<void> revoke_client(Store& store, std::string_view client_id);

// At most 100 integrations, newest enrolment first, revoked ones included.
Result<std::vector<IntegrationClient>> clients(Store& store);

// Validates, scores and stores a request as "ready", "pending" or "denied". A retry with the same
// requestId and the same metadata returns the stored request unchanged.
Result<PermissionRequest> submit_permission(Store& store, const IntegrationClient& client, const PermissionInput& input,
                                            std::int64_t now);

// The request if it exists and belongs to this integration; otherwise "Request not found.".
Result<PermissionRequest> permission_for(Store& store, std::string_view id, std::string_view client_id,
                                         std::int64_t now);

// Turns a "ready" request of this integration into "consumed" exactly once.
Result<PermissionRequest> consume_permission(Store& store, std::string_view id, std::string_view client_id,
                                             std::int64_t now);

// The user's decision on a pending request, in its own transaction.
Result<void> decide_permission(Store& store, std::string_view id, Choice choice, std::int64_t now);

// The same decision inside a transaction the caller has already begun (phone decisions).
Result<void> apply_permission_decision(Store& store, std::string_view id, Choice choice, std::int64_t now);

// At most 300 requests, newest first, with due expiries applied at `now` (now_ms() by default).
Result<std::vector<PermissionRequest>> permission_requests(Store& store);
Result<std::vector<PermissionRequest>> permission_requests(Store& store, std::int64_t now);

// The requests waiting for a decision at `now` (due expiries applied first), oldest first, at most 300.
Result<std::vector<PermissionRequest>> pending_requests(Store& store, std::int64_t now);

// Expires every "pending" or "ready" request whose expiresAt is at or before `now`.
Result<void> expire_due(Store& store, std::int64_t now);

// The one place that expires open permission requests: every request still "pending" or
// "ready", narrowed to those due by `due_by` (expires_at at or before it: expiry is inclusive)
// and/or to one integration.
Result<void> expire_open_permissions(Store& store, std::optional<std::int64_t> due_by = std::nullopt,
                                     std::optional<std::string_view> client_id = std::nullopt);

// Expires every permission request still "pending" or "ready" (start-up, stop, and every change
// that voids a grant, such as a saved policy).
Result<void> expire_all_permissions(Store& store);

// Withdraws the grants among `request_ids` that are still "ready" (they expire); requests in any
// other state, and unknown ids, are left as they are. Used when the phone that approved them is
// unpaired.
Result<void> withdraw_ready(Store& store, std::span<const std::string> request_ids);

// Number of integration allow rules (not the simulator's).
Result<std::uint64_t> integration_rule_count(Store& store);

// Deletes every integration allow rule and expires every pending and ready request.
Result<void> clear_integration_rules(Store& store);

// Every integration allow rule with its integration's name, newest first (rules whose approving
// request is no longer stored last).
Result<std::vector<IntegrationAllowRule>> integration_allow_rules(Store& store);

// Deletes one allow rule (the four values exactly as listed) and, in the same transaction,
// expires the ready requests of that integration with the same metadata: some of them were
// granted by this rule. "This allow exception no longer exists." when there is no such rule.
Result<void> revoke_integration_rule(Store& store, std::string_view client_id, ActionKind kind,
                                     std::string_view resource, std::uint32_t file_count);

}  // namespace korvane::broker
