/*
 * Implements the VAPID key pair and aes128gcm push encryption over P-256 with OpenSSL's EVP and
 * parameter-builder APIs. A VapidKey keeps its OpenSSL key in a shared Holder, so copies share one
 * key, and it caches the 65-byte public point as a string. from_private recomputes the point from
 * the scalar before building the key, and jwt signs with that key. encrypt_push makes a throwaway
 * sender key for each message, derives an ECDH secret with the subscriber's point, runs HKDF to
 * get the content key and nonce, and seals a single record. Anonymous helpers build keys, export
 * points, compute HMAC and do a one-block HKDF.
 */
#include "webpush.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>

#include <cstring>

#include "core/ids.hpp"
#include "core/json.hpp"

namespace korvane::relay {

namespace {

// An uncompressed P-256 point is 0x04 followed by 32-byte x and y coordinates, 1 + 32 + 32 = 65
// bytes, and a P-256 private scalar is 32 bytes.
constexpr std::size_t kPointSize = 65;
constexpr std::size_t kScalarSize = 32;
// Written into the aes128gcm header and used as the size limit: a 4079-byte plaintext gives a
// 4080-byte record, plus a 16-byte tag makes 4096, which passes. A 4080-byte plaintext makes 4097
// and is refused.
constexpr std::uint32_t kRecordSize = 4096;

// Every crypto error has the unavailable code and the same public message, and `what` names the
// step that failed.
Failure crypto_failure(std::string_view what) {
    return fail(FailureCode::unavailable, "Web Push encryption failed.", std::string(what));
}

// Deleters so that keys and contexts are freed on every early return.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// An EVP_PKEY built from OSSL parameters: a public point alone, or a private scalar with its point.
Pkey from_params(std::string_view point, const BIGNUM* scalar) {
    // The chain pushes the named curve, the encoded point and, for a key pair only, the scalar. It
    // stops at the first push that fails, and params is assigned only once every push has
    // succeeded.
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    if (!bld) return nullptr;
    OSSL_PARAM* params = nullptr;
    const bool built =
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1 &&
        (!scalar || OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, scalar) == 1) &&
        (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr;
    // The builder is freed on both paths, while params outlives it and is freed after fromdata.
    OSSL_PARAM_BLD_free(bld);
    if (!built) return nullptr;
    EVP_PKEY* key = nullptr;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    // If context creation or fromdata fails, key stays null and the caller gets an empty Pkey.
    // is_p256_point relies on this failing for bytes that are not a point on the curve.
    if (ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1)
        EVP_PKEY_fromdata(ctx.get(), &key, scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
    OSSL_PARAM_free(params);
    return Pkey(key);
}

// Any exported length other than 65 gives an empty string, which every caller treats as failure.
std::string encoded_point(EVP_PKEY* key) {
    std::string out(kPointSize, '\0');
    std::size_t n = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                        reinterpret_cast<unsigned char*>(out.data()), out.size(), &n) != 1 ||
        n != kPointSize)
        return {};
    return out;
}

// SHA-256 HMAC yields 32 bytes, and out is cut to the length HMAC reports.
std::string hmac_sha256(std::string_view key, std::string_view data) {
    std::string out(32, '\0');
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), reinterpret_cast<unsigned char*>(out.data()), &n);
    out.resize(n);
    return out;
}

// HKDF (RFC 5869) with SHA-256, for outputs of at most 32 bytes: one expansion block.
std::string hkdf(std::string_view salt, std::string_view ikm, std::string_view info, std::size_t length) {
    // Extract gives PRK = HMAC(salt, ikm), and a single expand step gives HMAC(PRK, info || 0x01),
    // cut to `length`. Callers ask for 32, 16 and 12 bytes.
    const std::string prk = hmac_sha256(salt, ikm);
    std::string t(info);
    t.push_back('\x01');
    return hmac_sha256(prk, t).substr(0, length);
}

}  // namespace

// Keeps the EVP_PKEY out of the header, and through key_'s shared_ptr every copy of a VapidKey
// uses the same key.
struct VapidKey::Holder {
    Pkey key;
};

// If the public point cannot be exported, the call fails rather than returning a key with an empty
// public point.
Result<VapidKey> VapidKey::generate() {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return crypto_failure("generate P-256 key");
    VapidKey out;
    out.public_ = encoded_point(key.get());
    if (out.public_.empty()) return crypto_failure("export public point");
    out.key_ = std::make_shared<Holder>(Holder{std::move(key)});
    return out;
}

Result<VapidKey> VapidKey::from_private(std::string_view scalar) {
    // The 32 bytes are read by BN_bin2bn as a big-endian unsigned integer.
    if (scalar.size() != kScalarSize) return crypto_failure("stored VAPID key has the wrong size");
    BIGNUM* d =
        BN_bin2bn(reinterpret_cast<const unsigned char*>(scalar.data()), static_cast<int>(scalar.size()), nullptr);
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    EC_POINT* point = group ? EC_POINT_new(group) : nullptr;
    std::string pub(kPointSize, '\0');
    // The scalar is accepted only when 0 < d < n, the group order. The public point is then
    // recomputed as d·G and encoded uncompressed, which must take exactly 65 bytes.
    const bool computed =
        d && point && !BN_is_zero(d) && BN_cmp(d, EC_GROUP_get0_order(group)) < 0 &&
        EC_POINT_mul(group, point, d, nullptr, nullptr, nullptr) == 1 &&
        EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, reinterpret_cast<unsigned char*>(pub.data()),
                           pub.size(), nullptr) == kPointSize;
    // The EC objects and the scalar are released before the result is checked, so every path frees
    // them, and BN_clear_free also wipes the scalar's memory.
    Pkey key = computed ? from_params(pub, d) : nullptr;
    EC_POINT_free(point);
    EC_GROUP_free(group);
    BN_clear_free(d);
    if (!key) return crypto_failure("stored VAPID key is not a P-256 key");
    VapidKey out;
    out.public_ = std::move(pub);
    out.key_ = std::make_shared<Holder>(Holder{std::move(key)});
    return out;
}

std::string VapidKey::public_text() const { return base64url_encode(public_); }

// The scalar is left-padded to 32 bytes, so a scalar with leading zero bytes is still stored as 32
// bytes that from_private accepts. Any failure gives an empty string.
std::string VapidKey::private_scalar() const {
    BIGNUM* d = nullptr;
    if (!key_ || EVP_PKEY_get_bn_param(key_->key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) return {};
    std::string out(kScalarSize, '\0');
    const bool ok =
        BN_bn2binpad(d, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size())) == kScalarSize;
    BN_clear_free(d);
    return ok ? out : std::string();
}

Result<std::string> VapidKey::jwt(std::string_view audience, std::string_view subject, std::int64_t expires_s) const {
    // Header and claims are serialised, each is base64url-encoded, and the two are joined with a
    // dot to form the JWS signing input.
    OJson header = {{"typ", "JWT"}, {"alg", "ES256"}};
    OJson claims = {{"aud", std::string(audience)}, {"exp", expires_s}, {"sub", std::string(subject)}};
    const std::string input = base64url_encode(dump(header)) + "." + base64url_encode(dump(claims));

    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // An ECDSA P-256 signature in DER takes at most 72 bytes, so 80 is enough, and EVP_DigestSign
    // writes the real length into der_size.
    std::string der(80, '\0');
    std::size_t der_size = der.size();
    const bool signed_ok = md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_->key.get()) == 1 &&
                           EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &der_size,
                                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(md);
    if (!signed_ok) return crypto_failure("sign VAPID token");
    // JWS wants the raw 64-byte r || s, not DER.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_size));
    if (!sig) return crypto_failure("decode signature");
    std::string raw(64, '\0');
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig, &r, &s);
    // Each of r and s is left-padded to 32 bytes, so a short value still fills its half: r takes
    // bytes 0–31 and s takes bytes 32–63.
    const bool split = BN_bn2binpad(r, reinterpret_cast<unsigned char*>(raw.data()), 32) == 32 &&
                       BN_bn2binpad(s, reinterpret_cast<unsigned char*>(raw.data()) + 32, 32) == 32;
    ECDSA_SIG_free(sig);
    if (!split) return crypto_failure("encode signature");
    return input + "." + base64url_encode(raw);
}

bool is_p256_point(std::string_view point) {
    // The length and the 0x04 prefix are checked first, then OpenSSL must build a public key from
    // the bytes, which fails for a point not on P-256.
    return point.size() == kPointSize && point[0] == '\x04' && from_params(point, nullptr) != nullptr;
}

Result<std::string> encrypt_push(std::string_view plaintext, const SubscriptionKeys& keys) {
    // Both subscription keys are checked for size before any key is generated.
    if (keys.auth.size() != 16) return crypto_failure("auth secret size");
    Pkey peer = keys.p256dh.size() == kPointSize ? from_params(keys.p256dh, nullptr) : nullptr;
    if (!peer) return crypto_failure("subscription key is not a P-256 point");
    // The sender key is fresh for each message, and its point goes into the header as keyid so the
    // receiver can derive the same secret.
    Pkey mine(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!mine) return crypto_failure("generate sender key");
    const std::string sender = encoded_point(mine.get());
    if (sender.empty()) return crypto_failure("export sender key");

    // ECDH yields the 32-byte x coordinate of the shared point, and any other length is treated as
    // failure.
    std::string shared(32, '\0');
    std::size_t shared_size = shared.size();
    PkeyCtx derive(EVP_PKEY_CTX_new(mine.get(), nullptr));
    if (!derive || EVP_PKEY_derive_init(derive.get()) != 1 || EVP_PKEY_derive_set_peer(derive.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(derive.get(), reinterpret_cast<unsigned char*>(shared.data()), &shared_size) != 1 ||
        shared_size != 32)
        return crypto_failure("ECDH");

    // A 16-byte random salt for each message, carried in the header; if the random generator
    // fails, its own failure is returned.
    auto salt = random_bytes(16);
    if (!salt) return salt.failure();
    const std::string salt_text(salt->begin(), salt->end());

    // RFC 8291 section 3.4: the input keying material binds both public keys and the auth secret.
    std::string key_info("WebPush: info");
    // The NUL is part of the info, so key_info is 13 + 1 + 65 + 65 = 144 bytes: the label, 0x00,
    // the receiver point, then the sender point.
    key_info.push_back('\0');
    key_info += keys.p256dh;
    key_info += sender;
    // The auth secret is the salt and the ECDH secret the input, giving a 32-byte IKM that is the
    // input of the next two derivations.
    const std::string ikm = hkdf(keys.auth, shared, key_info, 32);
    // The explicit lengths 28 and 24 keep the trailing NUL, which a view built from the literal
    // alone would stop short of. The key is 16 bytes for AES-128 and the nonce 12 bytes.
    const std::string cek = hkdf(salt_text, ikm, std::string_view("Content-Encoding: aes128gcm\0", 28), 16);
    const std::string nonce = hkdf(salt_text, ikm, std::string_view("Content-Encoding: nonce\0", 24), 12);

    // One record: the plaintext followed by the last-record delimiter 0x02.
    std::string record(plaintext);
    record.push_back('\x02');
    if (record.size() + 16 > kRecordSize) return crypto_failure("message too large");

    std::string out;
    // Header layout: salt (16), record size (4), keyid length (1), keyid (the 65-byte sender
    // point), then the ciphertext and the 16-byte tag.
    out.reserve(16 + 4 + 1 + kPointSize + record.size() + 16);
    out += salt_text;
    // Writes 4096 big-endian as 00 00 10 00.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((kRecordSize >> shift) & 0xff));
    out.push_back(static_cast<char>(kPointSize));
    out += sender;

    // The cipher is chosen first, the IV length set to 12, and the key and nonce supplied in a
    // second init. GCM adds no bytes at Final, so the ciphertext is as long as the record.
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    std::string cipher(record.size(), '\0');
    std::string tag(16, '\0');
    int n = 0, final_n = 0;
    const bool sealed = c && EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
                        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
                        EVP_EncryptInit_ex(c, nullptr, nullptr, reinterpret_cast<const unsigned char*>(cek.data()),
                                           reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
                        EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(cipher.data()), &n,
                                          reinterpret_cast<const unsigned char*>(record.data()),
                                          static_cast<int>(record.size())) == 1 &&
                        EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(cipher.data()) + n, &final_n) == 1 &&
                        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) == 1;
    EVP_CIPHER_CTX_free(c);
    // The ECDH secret is wiped whether or not sealing succeeded.
    OPENSSL_cleanse(shared.data(), shared.size());
    if (!sealed) return crypto_failure("AES-GCM");
    out += cipher;
    // The tag follows the ciphertext inside the same record.
    out += tag;
    return out;
}

}  // namespace korvane::relay
