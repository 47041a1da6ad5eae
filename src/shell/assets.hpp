// The interface files compiled into the executable (generated at build time from the interface's
// production build), looked up by path. Static data; any thread.
#pragma once

#include <span>
#include <string_view>

#include "platform/webview.hpp"

namespace korvane::shell {

// Every embedded file, sorted by path. Defined by the generated source.
std::span<const platform::WebAsset> embedded_assets();

}  // namespace korvane::shell
