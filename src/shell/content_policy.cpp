// The interface's content security policy, directive by directive.
#include "shell/content_policy.hpp"

#ifndef KORVANE_RELAY_ORIGIN
#error "KORVANE_RELAY_ORIGIN must name the relay's HTTPS origin"
#endif

namespace korvane::shell {

// KORVANE_RELAY_ORIGIN is joined into connect-src by adjacent string-literal concatenation, so the
// relay origin is fixed at build time. The #error above stops any build that leaves it undefined.
std::string content_security_policy() {
    return "default-src 'self'; "
           "script-src 'self'; "
           "style-src 'self' 'unsafe-inline'; "
           "img-src 'self' data:; "
           "font-src 'self'; "
           "connect-src 'self' " KORVANE_RELAY_ORIGIN
           "; "
           "object-src 'none'; "
           "base-uri 'self'; "
           "form-action 'none'; "
           "frame-src 'none'";
}

}  // namespace korvane::shell
