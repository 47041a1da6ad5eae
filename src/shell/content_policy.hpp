// The content security policy sent with every interface file.
#pragma once

#include <string>

namespace korvane::shell {

// Everything from the application's own origin; connect-src adds the hosted relay's origin
// (the bridge itself is a script message handler, not a network request).
std::string content_security_policy();

}  // namespace korvane::shell
