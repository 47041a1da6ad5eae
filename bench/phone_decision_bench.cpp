// Verify-and-apply of one signed phone decision on a real protection.db (strict parse, pairing
// look-up, ES256 verify, replay check, digest, decision, receipt, all in one immediate
// transaction) next to its floor: the bare OpenSSL ES256 verify of the same token with the key
// already loaded. Prints the ratio of the two means. Each iteration decides a fresh pending
// request; making the request and signing its token are not timed. The database lives under
// TMPDIR (a tmpfs there leaves out the disk's fsync at each commit).
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "broker/lifecycle.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "phone/digest.hpp"
#include "phone/es256.hpp"
#include "phone/pairing.hpp"

using namespace korvane;
using namespace korvane::phone;

namespace {

constexpr std::int64_t kNow = 1'800'000'000'000;
// Mean wall and CPU time per iteration, in microseconds (both benchmarks report in us).
double apply_us = 0, floor_us = 0, apply_cpu_us = 0, floor_cpu_us = 0;

struct Phone {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ~Phone() { EVP_PKEY_free(key); }
    std::vector<std::uint8_t> point() const {
        std::vector<std::uint8_t> out(65);
        std::size_t n = 0;
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &n);
        return out;
    }
    // The compact JWS and the DER form of its signature.
    std::pair<std::string, std::vector<unsigned char>> sign(const std::string& claims) const {
        std::string input =
            base64url_encode(std::string(R"({"alg":"ES256","typ":"korvane+jwt"})")) + "." + base64url_encode(claims);
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        std::size_t len = 0;
        EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
        EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
        std::vector<unsigned char> der(len);
        EVP_DigestSign(md, der.data(), &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
        der.resize(len);
        EVP_MD_CTX_free(md);
        const unsigned char* p = der.data();
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
        std::uint8_t raw[64];
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32);
        ECDSA_SIG_free(sig);
        return {input + "." + base64url_encode(raw, 64), der};
    }
};

struct Fixture {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("korvane-phone-bench-" + new_uuid());
    std::optional<Store> store;
    Phone phone;
    std::string pair = new_uuid(), desktop = new_uuid(), phone_id = new_uuid();
    broker::IntegrationClient client;

    Fixture() {
        std::filesystem::create_directories(dir);
        store.emplace(std::move(Store::open(dir / "protection.db").value()));
        (void)enroll_verified_phone(*store, pair, desktop, phone_id, phone.point());
        client = broker::enroll(*store, "Bench agent").value().client;
    }
    ~Fixture() {
        store.reset();
        std::filesystem::remove_all(dir);
    }
    // A fresh pending request and the phone's "block" for it (blocked requests stay out of the
    // active-request capacity).
    std::pair<std::string, std::vector<unsigned char>> next_token() {
        broker::PermissionInput in{new_uuid(), ActionKind::ReadFile, "/home/bench/.env", 1};
        auto request = broker::submit_permission(*store, client, in, kNow).value();
        OJson body = {{"requestId", request.id}, {"digest", action_digest(request)}, {"choice", "block"}};
        OJson claims = OJson::object();
        claims["version"] = 1;
        claims["pairingId"] = pair;
        claims["type"] = "decision";
        claims["body"] = body;
        claims["iss"] = phone_id;
        claims["aud"] = desktop;
        claims["jti"] = new_uuid();
        claims["iat"] = kNow / 1000 - 1;
        claims["exp"] = kNow / 1000 + 60;
        return phone.sign(dump(claims));
    }
};

void BM_VerifyAndApply(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        state.PauseTiming();
        auto token = f.next_token();
        state.ResumeTiming();
        auto receipt = accept_phone_decision(*f.store, token.first, kNow);
        if (!receipt) state.SkipWithError(receipt.error().c_str());
        benchmark::DoNotOptimize(receipt);
    }
}

void BM_BareVerify(benchmark::State& state) {
    Fixture f;
    auto token = f.next_token();
    const std::string input = token.first.substr(0, token.first.rfind('.'));
    for (auto _ : state) {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, f.phone.key);
        int ok = EVP_DigestVerify(md, token.second.data(), token.second.size(),
                                  reinterpret_cast<const unsigned char*>(input.data()), input.size());
        EVP_MD_CTX_free(md);
        if (ok != 1) state.SkipWithError("verify failed");
    }
}

// Collects each benchmark's mean time per iteration, for the ratio printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.benchmark_name().rfind("BM_VerifyAndApply", 0) == 0) {
                apply_us = run.GetAdjustedRealTime();
                apply_cpu_us = run.GetAdjustedCPUTime();
            }
            if (run.benchmark_name().rfind("BM_BareVerify", 0) == 0) {
                floor_us = run.GetAdjustedRealTime();
                floor_cpu_us = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

// Iterations are bounded: each decided request stays in the table (50000 at most).
BENCHMARK(BM_VerifyAndApply)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareVerify)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (apply_us > 0 && floor_us > 0 && floor_cpu_us > 0)
        std::cout << "verify-and-apply / bare ES256 verify: " << apply_us / floor_us << "x wall (" << apply_us
                  << " us vs " << floor_us << " us), " << apply_cpu_us / floor_cpu_us << "x CPU (" << apply_cpu_us
                  << " us vs " << floor_cpu_us << " us)\n";
    benchmark::Shutdown();
    return 0;
}
