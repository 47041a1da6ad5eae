// What the relay answers: the mailbox and alert endpoints and, when configured, the phone web
// app's files. Independent of the transport; called from the server's one thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "http/message.hpp"
#include "notifier.hpp"
#include "protocol/labels.hpp"
#include "push_store.hpp"
#include "settings.hpp"
#include "store.hpp"

namespace korvane::relay {

inline constexpr std::string_view kMailboxPath = protocol::kRelayPath;
inline constexpr std::string_view kPushPath = protocol::kPushPath;
inline constexpr std::string_view kCredentialPath = protocol::kCredentialPath;
inline constexpr std::size_t kMaxCredentialBody = 256;
// The phone's Web Push subscription: GET (the relay's key and state), PUT, DELETE.
inline constexpr std::string_view kSubscriptionPath = "/functions/v1/approval-push-subscription";
inline constexpr std::size_t kMaxSubscriptionBody = 4096;
inline constexpr std::size_t kMaxFetch = 32;
inline constexpr std::size_t kMaxPushBody = 1024;
// The largest body any route reads: one envelope.
inline constexpr std::size_t kMaxBody = 32768;

using Request = http::Request;
using Response = http::Response;

Response json_error(int status, std::string_view message);
// 405, with the methods the route takes (e.g. "GET, POST") in Allow.
Response method_not_allowed(std::string_view allow);
// 413 when the request's body is longer than `max`.
std::optional<Response> over_limit(const Request& request, std::size_t max);

// One request's log fields (a keyed tag of the client, the method, the path, and what the route
// adds) and its one log line, written with the status when it is answered.
struct Exchange {
    Exchange(const Request& request, std::string_view path);
    Response finish(Response r);
    OJson fields;
};

// Per-credential token buckets: `rate` requests a minute, bursts of a tenth of that (at least 1).
class RateLimiter {
public:
    explicit RateLimiter(unsigned per_minute) : per_minute_(per_minute) {}
    bool admit(const std::string& key, std::chrono::steady_clock::time_point now);
    // Forgets buckets that have refilled; they hold nothing a new bucket would not.
    void prune(std::chrono::steady_clock::time_point now);

private:
    struct Bucket {
        double tokens;
        std::chrono::steady_clock::time_point at;
    };
    double capacity() const;
    unsigned per_minute_;
    std::unordered_map<std::string, Bucket> buckets_;
};

class Relay {
public:
    Relay(MailStore& store, const Settings& settings, Notifier& notifier);

    // Turns on the subscription route: subscriptions kept in `store`, `public_key` handed to phones.
    void enable_push(PushStore& store, std::string public_key, std::string test_origin);

    Response handle(const Request& request);
    // Drops expired envelopes and idle rate buckets; called periodically.
    void housekeeping();

private:
    Response mailbox(const Request& request, std::string_view path);
    Response push(const Request& request, std::string_view path);
    Response credential(const Request& request, std::string_view path);
    Response subscription(const Request& request, std::string_view path);
    void purge_subscriptions();
    // What every authenticated route does first: checks the method against `allow` (the Allow
    // header's list), authenticates and rate-limits. The refusal to send, or nullopt with `who`
    // filled in and the caller added to `fields`.
    std::optional<Response> open(const Request& request, std::string_view allow, OJson& fields, Caller& who);

    MailStore& store_;
    const Settings& settings_;
    Notifier& notifier_;
    RateLimiter limiter_;
    PushStore* push_store_ = nullptr;
    std::string push_key_;
    std::string push_test_origin_;
};

}  // namespace korvane::relay
