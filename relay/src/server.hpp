// `korvane-relay serve`: the HTTPS listener (or plain HTTP on loopback behind a proxy). One
// thread runs every connection and the store; SIGTERM and SIGINT stop it gracefully.
#pragma once

#include "core/result.hpp"
#include "settings.hpp"

namespace korvane::relay {

// Serves until a stop signal; prints "listening on ADDR:PORT" on standard output once the
// listener accepts connections.
Result<void> serve(const Settings& settings);

}  // namespace korvane::relay
