// The records that flow through the integration broker, the checks that decide whether a
// submitted description is acceptable, the integration token and its stored hash.
// Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "policy/records.hpp"

namespace korvane::broker {

// How long a request stays usable after its creation.
inline constexpr std::int64_t kRequestLifetimeMs = 120000;
inline constexpr std::size_t kMaxResourceBytes = 512;
inline constexpr std::uint32_t kMaxFileCount = 1000000;

// The one sentence every storage or JSON fault inside the broker is reported as.
inline constexpr std::string_view kStorageFailed = "Local storage operation failed.";
inline constexpr std::string_view kRequestNotFound = "Request not found.";
inline constexpr std::string_view kExpiredReason =
    "Permission expired or was invalidated by a restart, policy change, or revocation. Submit a new request.";

enum class RequestState { Pending, Ready, Denied, Expired, Consumed };

}  // namespace korvane::broker

namespace korvane {
template <>
struct EnumNames<broker::RequestState> {
    static constexpr std::array<std::string_view, 5> names{"pending", "ready", "denied", "expired", "consumed"};
};
}  // namespace korvane

namespace korvane::broker {

// What an integration submits: metadata only, never secrets, prompts, commands or payloads.
struct PermissionInput {
    std::string request_id;
    ActionKind kind = ActionKind::ReadFile;
    std::string resource;
    std::uint32_t file_count = 0;

    OJson to_json() const;
    // Strict: all four members required, any other member refused.
    static Result<PermissionInput> from_json(const Json& j);
};

// An enrolled integration.
struct IntegrationClient {
    std::string id;
    std::string name;
    std::string created_at;
    bool revoked = false;

    OJson to_json() const;
    static Result<IntegrationClient> from_json(const Json& j);
    bool operator==(const IntegrationClient&) const = default;
};

// The result of enrolling: the only place the plain token is ever shown.
struct Enrollment {
    IntegrationClient client;
    std::string token;

    OJson to_json() const;
    static Result<Enrollment> from_json(const Json& j);
};

// One integration allow rule as the interface lists it. `created_at` is the creation time of the
// latest request whose "Always allow" made or confirmed the rule (the decision came within that
// request's two minutes); null when no such request is stored.
struct IntegrationAllowRule {
    std::string client_id;
    std::string client_name;
    ActionKind kind = ActionKind::ReadFile;
    std::string resource;  // its resource_key, as matched
    std::uint32_t file_count = 0;
    std::optional<std::string> created_at;

    OJson to_json() const;
};

// A stored request as returned to the interface and to the integration.
struct PermissionRequest {
    std::string id;
    std::string client_id;
    std::string request_id;
    std::string created_at;
    std::int64_t expires_at = 0;
    RequestState state = RequestState::Pending;
    Attempt attempt;
    Assessment assessment;
    std::string reason;
    std::optional<Choice> choice;

    OJson to_json() const;
    static Result<PermissionRequest> from_json(const Json& j);
    bool operator==(const PermissionRequest&) const = default;
};

// Success, or the first of the six refusal sentences that applies. Touches no storage.
Result<void> validate(const PermissionInput& input);

// The scored action for an input, with the enrolled integration's name as agent.
Attempt attempt(const PermissionInput& input, const std::string& agent);

// The request key: the submitted requestId as lower-case hyphenated UUID text (after validate).
std::string request_key(const PermissionInput& input);

// Compact JSON array [kind, resource_key(resource), fileCount]: equal bytes mean the same action.
std::string fingerprint(ActionKind kind, std::string_view resource, std::uint32_t file_count);

// A fresh token: two random UUIDs as 32 hex digits each, concatenated (64 lower-case hex).
Result<std::string> new_token();

// SHA-256 of the token's bytes as 64 lower-case hex characters; only this is ever stored.
std::string token_hash(std::string_view token);

// A storage or JSON fault as the broker reports it: only the fixed sentence for the user; the
// database's code (busy, full, …; "storage" for anything else) and the cause for the log.
Failure db_error(const Failure& fault);
template <class T>
Failure db_error(const Result<T>& result) {
    return db_error(result.failure());
}

}  // namespace korvane::broker
