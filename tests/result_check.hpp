// Reading the failure of a Result in a test. `error_of` gives a readable marker for a success, so
// a fault that turns a refusal into a success fails one comparison, where `Result::error()` on a
// success would stop the whole test binary.
#pragma once

#include <string>

#include "core/result.hpp"

namespace korvane {

template <class T>
std::string error_of(const Result<T>& result) {
    return result ? std::string("<no failure: the result is a success>") : result.error();
}

}  // namespace korvane
