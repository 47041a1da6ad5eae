// JSON text that is already written: an answer passed on as it is, without being parsed and
// written again. Plain value; any thread.
#pragma once

#include <string>

namespace korvane {

struct JsonText {
    std::string text;
};

}  // namespace korvane
