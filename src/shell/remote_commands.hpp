// The phone commands: credential store (blocking pool, behind VAULT_LOCK), relay calls
// (asynchronous runtime), pairing records and signed decisions (main thread, store lock) and
// the remote approval test (main thread, test lock then store lock).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "shell/dispatch.hpp"

namespace korvane::shell {

struct SaveValueArgs {
    std::optional<std::string> value;
    static Result<SaveValueArgs> read(const Json& json);
};

struct ExchangeArgs {
    std::string credential;
    std::optional<std::string> envelope;
    static Result<ExchangeArgs> read(const Json& json);
};

struct NotifyArgs {
    std::string credential;
    std::string request_id;
    std::int64_t expires_at = 0;
    static Result<NotifyArgs> read(const Json& json);
};

struct EnrollPhoneArgs {
    std::string pair, desktop, phone, key;
    static Result<EnrollPhoneArgs> read(const Json& json);
};

struct SignedArgs {
    std::string signed_text;
    static Result<SignedArgs> read(const Json& json);
};

struct PairArgs {
    std::string pair;
    static Result<PairArgs> read(const Json& json);
};

std::vector<Command> remote_commands();

}  // namespace korvane::shell
