// Web Push state in the relay's database: the deployment's one VAPID key and each pair's phone
// subscription (at most one: a pair has one phone). Two backends, like the mail store: the SQLite
// file and the shared PostgreSQL database. Each keeps its own connection beside the mail store's,
// so the delivery threads and the server's thread can use it side by side; every call takes the
// store's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "webpush.hpp"

namespace korvane::relay {

struct Subscription {
    std::string endpoint;  // checked https URL of the push service
    SubscriptionKeys keys;
};

class PushStore {
public:
    virtual ~PushStore() = default;

    // The relay's VAPID key, made and kept on first use; instances sharing a database share it.
    virtual Result<VapidKey> vapid_key(std::int64_t now_ms) = 0;
    // Registers the pair's subscription, replacing any earlier one.
    virtual Result<void> put(std::string_view pair, const Subscription& subscription, std::int64_t now_ms) = 0;
    // Removes the pair's subscription; false when it had none.
    virtual Result<bool> remove(std::string_view pair) = 0;
    // Removes the pair's subscription only if it still has this endpoint (a push service said it
    // is gone; a newer subscription stays).
    virtual Result<bool> remove_gone(std::string_view pair, std::string_view endpoint) = 0;
    // The subscription of an unrevoked pair.
    virtual Result<std::optional<Subscription>> find(std::string_view pair) = 0;
    // Forgets the subscriptions of revoked pairs; returns how many.
    virtual Result<std::size_t> purge_revoked() = 0;
    virtual Result<std::size_t> count() = 0;
};

// Both open a database whose mail store has already been created and migrated (open_store).
Result<std::unique_ptr<PushStore>> open_sqlite_push_store(const std::filesystem::path& path);
Result<std::unique_ptr<PushStore>> open_postgres_push_store(const std::string& url);
// The backend a `database` setting names, as open_store reads it.
Result<std::unique_ptr<PushStore>> open_push_store(const std::string& database);

}  // namespace korvane::relay
