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
#include "phone/signer.hpp"

using namespace korvane;
using namespace korvane::phone;
using korvane::phone::testing::ClaimsSpec;
using korvane::phone::testing::kHeader;
using korvane::phone::testing::Signer;

namespace {

constexpr std::int64_t kNow = 1'800'000'000'000;
// Mean wall and CPU time per iteration, in microseconds (both benchmarks report in us).
double apply_us = 0, floor_us = 0, apply_cpu_us = 0, floor_cpu_us = 0;

struct Fixture {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("korvane-phone-bench-" + *new_uuid());
    std::optional<Store> store;
    Signer phone;
    std::string pair = *new_uuid(), desktop = *new_uuid(), phone_id = *new_uuid();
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
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;

    // A fresh pending request and the phone's signed "block" for it (blocked requests stay out of
    // the active-request capacity).
    std::string next_token() {
        broker::PermissionInput in{*new_uuid(), ActionKind::ReadFile, "/home/bench/.env", 1};
        auto request = broker::submit_permission(*store, client, in, kNow).value();
        ClaimsSpec claims;
        claims.pairing_id = pair;
        claims.request_id = request.id;
        claims.digest = action_digest(request);
        claims.choice = "block";
        claims.iss = phone_id;
        claims.aud = desktop;
        claims.iat = kNow / 1000 - 1;
        claims.exp = kNow / 1000 + 60;
        return phone.sign(kHeader, dump(claims.json()));
    }
};

// The DER form OpenSSL verifies, of a token's r ‖ s signature.
std::vector<unsigned char> der_signature(const std::string& token) {
    const auto raw = base64url_decode(token.substr(token.rfind('.') + 1)).value();
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), 32, nullptr), BN_bin2bn(raw.data() + 32, 32, nullptr));
    std::vector<unsigned char> der(static_cast<std::size_t>(i2d_ECDSA_SIG(sig, nullptr)));
    unsigned char* out = der.data();
    i2d_ECDSA_SIG(sig, &out);
    ECDSA_SIG_free(sig);
    return der;
}

void BM_VerifyAndApply(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        state.PauseTiming();
        const auto token = f.next_token();
        state.ResumeTiming();
        auto receipt = accept_phone_decision(*f.store, token, kNow);
        if (!receipt) state.SkipWithError(receipt.error().c_str());
        benchmark::DoNotOptimize(receipt);
    }
}

void BM_BareVerify(benchmark::State& state) {
    Fixture f;
    const auto token = f.next_token();
    const auto der = der_signature(token);
    const auto key = load_p256_public_key(f.phone.point()).value();
    const std::string input = token.substr(0, token.rfind('.'));
    for (auto _ : state) {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.get());
        int ok = EVP_DigestVerify(md, der.data(), der.size(), reinterpret_cast<const unsigned char*>(input.data()),
                                  input.size());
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
