// Turning raw bytes from the operating system (process names, file paths) into valid UTF-8 text.
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

// The bytes as UTF-8 text: every byte that does not start a well-formed sequence
// (overlong forms, surrogates and code points above U+10FFFF included) becomes U+FFFD.
std::string valid_utf8(std::string_view bytes);

}  // namespace korvane
