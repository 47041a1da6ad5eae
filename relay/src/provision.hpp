// Operator commands on the relay database: provision a pair and write its grant file for the
// desktop, revoke a pair, list pairs (never a secret).
#pragma once

#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "store.hpp"

namespace korvane::relay {

// Where the desktop looks for its grant: $XDG_DATA_HOME (or ~/.local/share) /com.korvane.desktop/relay-grant.json.
Result<std::filesystem::path> default_grant_path();

struct ProvisionRequest {
    std::filesystem::path db;
    std::string origin;  // https origin, normalised before it is written
    std::filesystem::path grant_out;
    AlertTarget alert;
};

struct Provisioned {
    std::string pair;
    std::filesystem::path grant;
};

// Creates a pair (UUID v4), a 128-bit pairing code and the desktop's credential, registers the
// hashes of the desktop's and the phone's credentials, and writes the grant file (mode 0600,
// members `code`, `pair`, `credential`, `relayOrigin`). An existing grant file is never overwritten;
// nothing is registered when the file cannot be written.
Result<Provisioned> provision(const ProvisionRequest& request);

// The grant file's JSON text for the given secrets.
std::string grant_json(const std::string& code, const std::string& pair, const std::string& credential,
                       const std::string& origin);

}  // namespace korvane::relay
