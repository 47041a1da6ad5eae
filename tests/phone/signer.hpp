// A phone's signer for tests and benchmarks: a P-256 key pair that writes decisions the way the
// phone does (header and claims in the phone's member order, r ‖ s signature). No test framework.
#pragma once

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "core/json.hpp"

namespace korvane::phone::testing {

// One phone's key pair.
class Signer {
public:
    Signer() { key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }
    ~Signer() { EVP_PKEY_free(key_); }
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;

    // The uncompressed SEC1 public point (65 bytes).
    std::vector<std::uint8_t> point() const {
        std::vector<std::uint8_t> out(65);
        std::size_t n = 0;
        EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &n);
        out.resize(n);
        return out;
    }

    // r ‖ s over `input`.
    std::vector<std::uint8_t> sign_raw(const std::string& input) const {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        std::size_t len = 0;
        EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_);
        EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
        std::vector<unsigned char> der(len);
        EVP_DigestSign(md, der.data(), &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
        EVP_MD_CTX_free(md);
        const unsigned char* p = der.data();
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
        std::vector<std::uint8_t> out(64);
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + 32, 32);
        ECDSA_SIG_free(sig);
        return out;
    }

    // A compact JWS over the given header and claims texts (already JSON).
    std::string sign(const std::string& header_json, const std::string& claims_json) const {
        std::string input = base64url_encode(header_json) + "." + base64url_encode(claims_json);
        auto sig = sign_raw(input);
        return input + "." + base64url_encode(sig.data(), sig.size());
    }

private:
    EVP_PKEY* key_ = nullptr;
};

inline const std::string kHeader = R"({"alg":"ES256","typ":"korvane+jwt"})";

// Claims in the phone's member order.
struct ClaimsSpec {
    std::string pairing_id, request_id, digest, choice = "allow_once", iss, aud, jti = *new_uuid();
    std::int64_t iat = 0, exp = 0;

    OJson json() const {
        OJson body = OJson::object();
        body["requestId"] = request_id;
        body["digest"] = digest;
        body["choice"] = choice;
        OJson c = OJson::object();
        c["version"] = 1;
        c["pairingId"] = pairing_id;
        c["type"] = "decision";
        c["body"] = body;
        c["iss"] = iss;
        c["aud"] = aud;
        c["jti"] = jti;
        c["iat"] = iat;
        c["exp"] = exp;
        return c;
    }
};

}  // namespace korvane::phone::testing
