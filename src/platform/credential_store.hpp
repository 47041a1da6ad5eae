// The operating system's credential store (Secret Service on Linux), reduced to what the phone
// pairing needs: generic password items addressed by a service and an account name. Every call
// is bounded by a time limit on the caller's side: a credential store that hangs (a locked
// keyring waiting for a prompt nobody answers) fails the call instead of blocking its thread.
// Call from worker threads only, never from the window's thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace korvane::platform {

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // The item's text, or nullopt when no such item exists. A locked or unreachable store is a
    // failure (FailureCode::unavailable), never "nothing stored".
    virtual Result<std::optional<std::string>> load(std::string_view account) = 0;
    // Creates or replaces the item's secret.
    virtual Result<void> save(std::string_view account, std::string_view secret) = 0;
    // Deletes the item; a missing item counts as success.
    virtual Result<void> remove(std::string_view account) = 0;
};

inline constexpr std::chrono::milliseconds kCredentialCallLimit{10000};

// The system credential store for items of `service`. While one call is still hung past its
// limit, later calls fail at once rather than piling up threads behind it.
std::unique_ptr<CredentialStore> system_credential_store(std::string service,
                                                         std::chrono::milliseconds limit = kCredentialCallLimit);

}  // namespace korvane::platform
