// The two relay calls over HTTPS (libcurl): the mailbox exchange (post one encrypted envelope,
// or fetch what waits) and the phone alert. A fresh client per call, no redirects, certificates
// checked against the system trust store (plus one extra CA file in a test build), replies
// capped while they stream in. Blocking: run them on the asynchronous runtime, never on the
// window's thread. Calls share no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "protocol/labels.hpp"

namespace korvane::phone {

inline constexpr std::size_t kMaxEnvelopeBytes = 32768;
inline constexpr std::size_t kMaxRelayReplyBytes = 1100000;
inline constexpr std::size_t kMaxMailboxEntries = 32;
inline constexpr const char* kRelayPath = protocol::kRelayPath;
inline constexpr const char* kPushPath = protocol::kPushPath;

struct RelayTarget {
    std::string origin;         // "https://host[:port]"
    std::string extra_ca_file;  // empty: the system trust store only
};

struct RelayLimits {
    std::chrono::milliseconds connect;
    std::chrono::milliseconds total;
};
inline constexpr RelayLimits kExchangeLimits{std::chrono::seconds(5), std::chrono::seconds(10)};
inline constexpr RelayLimits kNotifyLimits{std::chrono::seconds(3), std::chrono::seconds(8)};

// The relay's reply, kept as parsed with its member order.
struct RelayReply {
    OJson value;
    OJson to_json() const { return value; }
};

// 43 characters of the base64url alphabet.
bool valid_relay_credential(std::string_view credential);
// A compact JWE: at most 32768 bytes, exactly four dots, base64url characters otherwise.
bool valid_envelope(std::string_view envelope);

// A POST queues one envelope; a GET fetches what waits.
enum class RelayCall { post, fetch };

// A complete reply body, at most kMaxRelayReplyBytes, parsed as JSON with its member order kept.
// The relay is untrusted: only the exact reply forms pass, {"queued":true} for a post and
// {"messages":[{"envelope":JWE}, …]} (at most 32 compact JWEs) for a fetch, nested no deeper than
// that; anything else is "Invalid relay response.".
Result<RelayReply> parse_relay_reply(std::string_view body, RelayCall call);

// The input checks each call makes before any other work: the failure sentence, or nothing.
Result<void> check_exchange(std::string_view credential, const std::optional<std::string>& envelope);
Result<void> check_notify(std::string_view credential, std::string_view request_id);

// POST (with an envelope, answered 202) or GET (without, answered 200) on the mailbox.
Result<RelayReply> remote_exchange(const RelayTarget& target, std::string_view credential,
                                   const std::optional<std::string>& envelope, RelayLimits limits = kExchangeLimits);

// Asks the relay to alert the paired phone that `request_id` waits until `expires_at`.
Result<void> remote_notify(const RelayTarget& target, std::string_view credential, std::string_view request_id,
                           std::int64_t expires_at, RelayLimits limits = kNotifyLimits);

}  // namespace korvane::phone
