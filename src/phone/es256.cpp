// ES256 verification: the SEC1 point becomes an EVP_PKEY through EVP_PKEY_fromdata and a full
// public-key check; r ‖ s becomes a DER ECDSA-Sig-Value after the range check on both halves.
#include "phone/es256.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <vector>

namespace korvane::phone {

// Defined here so the header needs only a forward declaration of EVP_PKEY.
void PkeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

namespace {

// Deleters for the unique_ptr holders below, so each early return frees what was created.
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct SigFree {
    void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
struct MdFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The order n of P-256, big-endian.
constexpr std::uint8_t kOrder[32] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                                     0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                                     0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

// 0 < value < n, comparing the 32-byte big-endian encodings directly.
bool in_scalar_range(const std::uint8_t* value) {
    // The all-zero value is refused first, since the comparison below alone would accept it.
    bool zero = true;
    for (int i = 0; i < 32; ++i) zero = zero && value[i] == 0;
    if (zero) return false;
    // The first differing byte decides, which for equal-length big-endian values matches numeric
    // order: a leading 0xfe is below the order's leading 0xff and passes.
    for (int i = 0; i < 32; ++i) {
        if (value[i] != kOrder[i]) return value[i] < kOrder[i];
    }
    return false;  // equal to n
}

}  // namespace

Result<PublicKey> load_p256_public_key(std::span<const std::uint8_t> point) {
    // Only a 65-byte point starting with 0x04 is accepted; compressed or raw X ‖ Y inputs stop
    // here.
    if (point.size() != kSec1PointBytes || point[0] != 0x04)
        return fail(FailureCode::rejected, "Invalid public key.", "not a 65-byte uncompressed SEC1 point");
    // The group name is put in a writable array because OSSL_PARAM_construct_utf8_string takes a
    // non-const char pointer.
    char group[] = SN_X9_62_prime256v1;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()),
                                          point.size()),
        OSSL_PARAM_construct_end(),
    };
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1)
        return fail(FailureCode::rejected, "Invalid public key.", "point not accepted by OpenSSL");
    // From here the key owns the EVP_PKEY, so the failed check below frees it.
    PublicKey key(raw);
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // fromdata alone is not relied on; the explicit public-key check refuses points that do not
    // pass it.
    if (!check || EVP_PKEY_public_check(check.get()) != 1)
        return fail(FailureCode::rejected, "Invalid public key.", "point failed the public key check");
    return key;
}

bool verify_es256(EVP_PKEY* key, std::string_view message, std::span<const std::uint8_t> signature) {
    if (!key || signature.size() != kSignatureBytes) return false;
    const std::uint8_t* r_bytes = signature.data();
    const std::uint8_t* s_bytes = signature.data() + 32;
    // Out-of-range halves are refused here, before any OpenSSL object is built.
    if (!in_scalar_range(r_bytes) || !in_scalar_range(s_bytes)) return false;

    std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
    if (!sig) return false;
    BIGNUM* r = BN_bin2bn(r_bytes, 32, nullptr);
    BIGNUM* s = BN_bin2bn(s_bytes, 32, nullptr);
    // On success, sig owns r and s; on failure both are freed here, and BN_free accepts null.
    if (!r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    // The first call only sizes the DER; the second writes it and advances `out`, and its length
    // must match.
    int der_len = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (der_len <= 0) return false;
    std::vector<unsigned char> der(static_cast<std::size_t>(der_len));
    unsigned char* out = der.data();
    if (i2d_ECDSA_SIG(sig.get(), &out) != der_len) return false;

    std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
    // The digest is SHA-256 over the message, checked against the DER-encoded signature.
    if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
    return EVP_DigestVerify(md.get(), der.data(), der.size(), reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

}  // namespace korvane::phone
