// The action digest: what the phone signs as "the request I showed". Both ends must build
// byte-identical JSON for it, so the element order and escaping here are binding. Pure.
#pragma once

#include <string>

#include "broker/model.hpp"

namespace korvane::phone {

// The 13-element compact JSON array the digest is computed over.
std::string action_digest_text(const broker::PermissionRequest& request);

// SHA-256 of action_digest_text as 64 lower-case hexadecimal characters.
std::string action_digest(const broker::PermissionRequest& request);

}  // namespace korvane::phone
