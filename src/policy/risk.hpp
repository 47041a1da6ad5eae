// The risk engine (scores one attempt with fixed reasons) and the allow/block policy.
// Pure functions of their inputs: no state, no clock, no storage; any thread.
#pragma once

#include <string>
#include <string_view>

#include "policy/records.hpp"

namespace korvane {

// A scorer of attempts.
class RiskEngine {
public:
    virtual ~RiskEngine() = default;
    virtual Assessment assess(const Attempt& attempt, const Settings& settings) const = 0;
};

// The rule-based scorer: a score from 5 to 98, its band and the matched reason sentences.
class RuleEngine final : public RiskEngine {
public:
    Assessment assess(const Attempt& attempt, const Settings& settings) const override;
};

// The band of a score: SAFE below 25, CAUTION below 60, DANGEROUS below 90, else CRITICAL.
Risk risk_band(std::uint8_t score);

// What the policy decided for an attempt, and the one-sentence reason.
struct PolicyDecision {
    Outcome outcome = Outcome::Allowed;
    std::string reason;

    bool operator==(const PolicyDecision&) const = default;
};

// Blocked list first, then an exact allow rule (looked up by the caller), then the strict-mode
// rule for untrusted caution-level actions, then the score.
PolicyDecision policy(const Attempt& attempt, const Assessment& assessment, const Settings& settings,
                      bool allow_rule_matches);

// True when the path key is the folder key itself or lies inside it (both already normalized).
bool beneath(std::string_view path_key, std::string_view folder_key);

}  // namespace korvane
