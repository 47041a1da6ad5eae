// Cost of scoring and judging one attempt, for each of the simulator's fifteen attempts,
// plus the comparison key on ASCII and non-ASCII text and settings validation.
#include <benchmark/benchmark.h>

#include "policy/records.hpp"
#include "policy/risk.hpp"
#include "policy/scenarios.hpp"

using namespace korvane;

namespace {

void BM_AssessScenario(benchmark::State& state) {
    const Attempt attempt = scenarios()[static_cast<std::size_t>(state.range(0))];
    const Settings settings = default_settings();
    const RuleEngine engine;
    for (auto _ : state) benchmark::DoNotOptimize(engine.assess(attempt, settings));
}
BENCHMARK(BM_AssessScenario)->DenseRange(0, 14);

// One simulator run's scoring work: assess and policy for all fifteen attempts.
void BM_AssessAndPolicyAllScenarios(benchmark::State& state) {
    const auto list = scenarios();
    const Settings settings = default_settings();
    const RuleEngine engine;
    for (auto _ : state) {
        for (const auto& attempt : list) {
            const Assessment a = engine.assess(attempt, settings);
            benchmark::DoNotOptimize(policy(attempt, a, settings, false));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(list.size()));
}
BENCHMARK(BM_AssessAndPolicyAllScenarios);

void BM_NormalizeAscii(benchmark::State& state) {
    const std::string text = "  C:/Users/Demo/AppData/Local/Google/Chrome/User Data/Default/Login Data  ";
    for (auto _ : state) benchmark::DoNotOptimize(normalize(text));
}
BENCHMARK(BM_NormalizeAscii);

void BM_NormalizeUnicode(benchmark::State& state) {
    const std::string text = "\u3000C:/Users/D\u00c9MO/Documents/\u00dcbersicht/\u039f\u0394\u039f\u03a3.txt ";
    for (auto _ : state) benchmark::DoNotOptimize(normalize(text));
}
BENCHMARK(BM_NormalizeUnicode);

// The heaviest settings that validation accepts: three lists of 100 entries.
void BM_ValidateFullSettings(benchmark::State& state) {
    Settings s;
    for (int i = 0; i < 100; ++i) {
        s.protected_folders.push_back("/Users/demo/Folder " + std::to_string(i));
        s.trusted_applications.push_back("Trusted \u00c4gent " + std::to_string(i) + ".exe");
        s.blocked_applications.push_back("Blocked agent " + std::to_string(i) + ".exe");
    }
    for (auto _ : state) benchmark::DoNotOptimize(validate(s).has_value());
}
BENCHMARK(BM_ValidateFullSettings);

}  // namespace

BENCHMARK_MAIN();
