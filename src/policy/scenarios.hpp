// The simulator's fixed set of synthetic agent actions: descriptions only, nothing is run or read.
// Pure; any thread.
#pragma once

#include <vector>

#include "policy/records.hpp"

namespace korvane {

// The fifteen attempts, always the same and always in the same order; fresh values on each call.
std::vector<Attempt> scenarios();

}  // namespace korvane
