// The pairing secrets in the OS credential store: the interface's pairing state ("state-v1") and
// the relay enrollment grant ("grant-v1", imported once from a private file and then deleted).
// Runs on blocking worker threads; every credential-store call holds the one VAULT_LOCK.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/guarded.hpp"
#include "phone/relay_origin.hpp"
#include "platform/credential_store.hpp"

namespace korvane::phone {

inline constexpr const char* kVaultService = "com.korvanehub.remote";
inline constexpr const char* kStateAccount = "state-v1";
inline constexpr const char* kGrantAccount = "grant-v1";
inline constexpr std::size_t kMaxStateBytes = 12000;
inline constexpr std::uintmax_t kMaxGrantBytes = 4096;
inline constexpr const char* kGrantFileName = "relay-grant.json";
inline constexpr const char* kStorageUnavailable = "Storage unavailable.";

// The credential store behind VAULT_LOCK, and the relay origin a grant may carry.
struct Vault {
    explicit Vault(std::unique_ptr<platform::CredentialStore> credentials) : store(std::move(credentials)) {}
    Guarded<std::unique_ptr<platform::CredentialStore>> store;  // VAULT_LOCK
    RelaySetting relay;
};

Result<std::optional<std::string>> remote_load(Vault& vault);
Result<void> remote_save(Vault& vault, const std::optional<std::string>& value);
// `data_dir` is the local data directory, or its resolution failure. The stored grant answers;
// a grant file dropped in while no pairing is saved replaces it (re-pairing after an unpair).
Result<std::string> remote_grant(Vault& vault, const Result<std::filesystem::path>& data_dir);

// The origin every relay call goes to: the stored grant's `relayOrigin` (read from the credential
// store by the first call of the process, so it is in force from the first call of every start),
// else the build default. A credential store that cannot answer is a failure, never the default.
Result<std::string> relay_origin(Vault& vault);

// Reads and checks the grant file (not following links, re-checked through the opened
// descriptor); its text or the sentence of the first failed check. `after_check` runs between
// the path's checks and its open (tests use it to swap the file).
Result<std::string> read_grant_file(const std::filesystem::path& file, const std::function<void()>& after_check = {});

}  // namespace korvane::phone
