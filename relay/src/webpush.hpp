// Web Push for the relay: the VAPID key pair (RFC 8292) that identifies this relay to push
// services, the short-lived JWT it signs per push service origin, and message encryption with
// the aes128gcm content coding (RFC 8291 over RFC 8188). OpenSSL only; pure apart from the
// secure random generator. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace korvane::relay {

// A P-256 key pair. The private scalar never leaves this object except through `private_scalar`,
// which only the store calls to keep it.
class VapidKey {
public:
    // A fresh key pair from the secure generator.
    static Result<VapidKey> generate();
    // The key pair of a stored 32-byte private scalar; refused when it is not a valid P-256 key.
    static Result<VapidKey> from_private(std::string_view scalar);

    // The 65-byte uncompressed public point, and its base64url text (the applicationServerKey).
    const std::string& public_point() const { return public_; }
    std::string public_text() const;
    std::string private_scalar() const;

    // An ES256 JWT for the push service `audience` (an https origin), valid until `expires_s`.
    Result<std::string> jwt(std::string_view audience, std::string_view subject, std::int64_t expires_s) const;

private:
    struct Holder;
    std::shared_ptr<Holder> key_;
    std::string public_;
};

// The subscription keys a browser hands out: its P-256 public point and a 16-byte secret.
struct SubscriptionKeys {
    std::string p256dh;  // 65 raw bytes
    std::string auth;    // 16 raw bytes
};

// Encrypts one push message body as a single aes128gcm record with a fresh sender key and salt.
Result<std::string> encrypt_push(std::string_view plaintext, const SubscriptionKeys& keys);

// True when `point` is an uncompressed point on P-256.
bool is_p256_point(std::string_view point);

}  // namespace korvane::relay
