// Web Push state in the relay's database: its one VAPID key and each pair's phone subscription
// (at most one: a pair has one phone). Its own connection to the same file, so the delivery
// threads and the server's thread can use it side by side; every call takes its lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "webpush.hpp"

struct sqlite3;

namespace korvane::relay {

struct Subscription {
    std::string endpoint;  // checked https URL of the push service
    SubscriptionKeys keys;
};

class PushStore {
public:
    // Opens the file that the mail store has already created and migrated.
    static Result<std::unique_ptr<PushStore>> open(const std::filesystem::path& path);
    ~PushStore();
    PushStore(const PushStore&) = delete;
    PushStore& operator=(const PushStore&) = delete;

    // The relay's VAPID key, made and kept on first use.
    Result<VapidKey> vapid_key(std::int64_t now_ms);
    // Registers the pair's subscription, replacing any earlier one.
    Result<void> put(std::string_view pair, const Subscription& subscription, std::int64_t now_ms);
    // Removes the pair's subscription; false when it had none.
    Result<bool> remove(std::string_view pair);
    // Removes the pair's subscription only if it still has this endpoint (a push service said it
    // is gone; a newer subscription stays).
    Result<bool> remove_gone(std::string_view pair, std::string_view endpoint);
    // The subscription of an unrevoked pair.
    Result<std::optional<Subscription>> find(std::string_view pair);
    // Forgets the subscriptions of revoked pairs; returns how many.
    Result<std::size_t> purge_revoked();
    Result<std::size_t> count();

private:
    explicit PushStore(sqlite3* db) : db_(db) {}
    sqlite3* db_;
    std::mutex mutex_;
};

}  // namespace korvane::relay
