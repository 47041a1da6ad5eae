// The signed phone decision: a compact JWS whose header, claims and body are read strictly
// (exact members, no duplicates), and the receipt an accepted decision yields. The front half of
// verification (size, parts, header, claims, times, jti) needs no database. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "policy/records.hpp"

namespace korvane::phone {

inline constexpr std::size_t kMaxSignedBytes = 32768;
inline constexpr std::int64_t kMaxLifetimeSeconds = 120;
// Every verification failure is this one sentence; the cause goes to the log only.
inline constexpr const char* kDecisionRejected = "Phone decision rejected.";

Failure invalid(std::string cause);

enum class PhoneChoice { AllowOnce, Block };
Choice to_choice(PhoneChoice choice);

struct Header {
    std::string alg;
    std::string typ;
    static Result<Header> from_json(const Json& j);
};

struct Decision {
    std::string request_id;
    std::string digest;
    PhoneChoice choice = PhoneChoice::Block;
    static Result<Decision> from_json(const Json& j);
};

struct Claims {
    std::uint8_t version = 0;
    std::string pairing_id;
    std::string type;
    Decision body;
    std::string iss;
    std::string aud;
    std::string jti;
    std::int64_t iat = 0;
    std::int64_t exp = 0;
    static Result<Claims> from_json(const Json& j);
};

struct Receipt {
    std::string computer_id;
    std::string request_id;
    std::string pairing_id;
    std::string decision_id;
    PhoneChoice choice = PhoneChoice::Block;
    bool accepted = true;

    OJson to_json() const;
    static Result<Receipt> from_json(const Json& j);
    bool operator==(const Receipt&) const = default;
};

// Parses JSON text refusing duplicate member names at any depth (a second "alg" could mean
// something else to another reader); whitespace around the value is allowed, nothing else.
Result<Json> parse_strict_json(std::string_view text);

// A decision that passed every check that needs no database (steps up to the jti).
struct SignedDecision {
    std::string_view signing_input;   // part one "." part two, as received
    std::string_view signature_part;  // part three, still encoded
    Claims claims;
};

// Size, three parts, header, claims and their time window at `now_ms`, and the jti as UUID.
// Failures are invalid(...). `signed_text` must outlive the result.
Result<SignedDecision> read_signed_decision(std::string_view signed_text, std::int64_t now_ms);

}  // namespace korvane::phone

namespace korvane {
template <>
struct EnumNames<phone::PhoneChoice> {
    static constexpr std::array<std::string_view, 2> names{"allow_once", "block"};
};
}  // namespace korvane
