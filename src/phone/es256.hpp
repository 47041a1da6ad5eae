// ES256 (ECDSA P-256 with SHA-256) verification on OpenSSL 3, the one verify path every phone
// signature goes through. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/result.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace korvane::phone {

inline constexpr std::size_t kSec1PointBytes = 65;
inline constexpr std::size_t kSignatureBytes = 64;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const;
};
using PublicKey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A P-256 public key from its uncompressed SEC1 encoding (0x04 ‖ X ‖ Y, 65 bytes). Compressed
// points and points that are not on the curve are refused; the cause is for the log.
Result<PublicKey> load_p256_public_key(std::span<const std::uint8_t> point);

// True only when `signature` is a 64-byte r ‖ s pair with 0 < r, s < n that verifies over
// `message`. Never throws; malformed input is simply false.
bool verify_es256(EVP_PKEY* key, std::string_view message, std::span<const std::uint8_t> signature);

}  // namespace korvane::phone
