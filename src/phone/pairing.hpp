// The phone's operations on the Store: enrolling a verified pairing, accepting a signed decision
// (verify, replay check, digest match, apply, receipt, all in one immediate transaction) and
// revoking a pairing. Every function runs while its caller holds the store lock.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "phone/signed_decision.hpp"
#include "store/store.hpp"

namespace korvane::phone {

inline constexpr std::int64_t kMaxActivePairings = 5;
inline constexpr const char* kPairingChanged = "Pairing was revoked or changed; provision a fresh invitation.";
inline constexpr const char* kTooManyPhones = "Remove a phone before pairing another.";

// Verifies `signed_text` at `now_ms` and applies it once; a resend of the same text answers the
// stored receipt. Failures are "Phone decision rejected." or the broker's own decision messages.
Result<Receipt> accept_phone_decision(Store& store, std::string_view signed_text, std::int64_t now_ms);

// Records an active pairing; enrolling the identical pairing again changes nothing.
Result<void> enroll_verified_phone(Store& store, std::string_view pair, std::string_view desktop,
                                   std::string_view phone, std::span<const std::uint8_t> key);

// Marks the pairing inactive and withdraws the approvals it granted that are still "ready".
// An unknown id changes nothing. A database failure is "Phone decision rejected.".
Result<void> revoke_pairing(Store& store, std::string_view pair);

}  // namespace korvane::phone
