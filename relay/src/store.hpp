// The relay's state behind one small interface: pairs, the SHA-256 hashes of their two
// credentials, the two mailboxes of each pair and its alert target. The embedded backend is
// SQLite (one file); a shared database for several relay instances implements the same calls.
// An implementation is used from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace korvane::relay {

// The two ends of a pair; an envelope posted by one side waits in the other side's mailbox.
enum class Side : int { desktop = 0, phone = 1 };
inline Side other(Side side) { return side == Side::desktop ? Side::phone : Side::desktop; }
std::string_view side_name(Side side);

// Where a pair's phone alerts go: nowhere, or a plain POST to a URL.
struct AlertTarget {
    enum class Kind { none, webhook } kind = Kind::none;
    std::string url;  // webhook only
};

// Whoever presented a known, unrevoked credential.
struct Caller {
    std::string pair;
    Side side = Side::desktop;
    AlertTarget alert;
};

struct NewPair {
    std::string pair;
    std::string desktop_hash;  // 32 raw bytes
    std::string phone_hash;    // 32 raw bytes
    AlertTarget alert;
    std::int64_t created_ms = 0;
};

// A pair as the operator sees it: never a credential or an envelope.
struct PairSummary {
    std::string pair;
    std::int64_t created_ms = 0;
    bool revoked = false;
    AlertTarget::Kind alert = AlertTarget::Kind::none;
    std::size_t waiting_for_desktop = 0;
    std::size_t waiting_for_phone = 0;
};

enum class Posted { queued, mailbox_full };

// How a credential replacement ended: done, refused because another caller holds the new hash, or
// refused because the old hash no longer names the caller (revoked or replaced meanwhile).
enum class Replaced { replaced, in_use, gone };

class MailStore {
public:
    virtual ~MailStore() = default;

    // The owner of a credential, found by the SHA-256 of its text; nullopt for unknown or revoked.
    virtual Result<std::optional<Caller>> find_caller(std::string_view credential_hash) = 0;
    // Queues an envelope for the other side; a mailbox already holding `cap` live ones drops its
    // oldest to make room.
    virtual Result<Posted> post(const Caller& from, std::string_view envelope, std::int64_t now_ms,
                                std::int64_t expires_ms, std::size_t cap) = 0;
    // Takes up to `max` live envelopes addressed to the caller, oldest first; they are removed.
    virtual Result<std::vector<std::string>> fetch(const Caller& to, std::int64_t now_ms, std::size_t max) = 0;
    // Removes every envelope whose time ran out; returns how many.
    virtual Result<std::size_t> purge_expired(std::int64_t now_ms) = 0;

    // Registers a new pair and its two credential hashes.
    virtual Result<void> add_pair(const NewPair& pair) = 0;
    // Replaces the caller's credential, found by `old_hash`, with `new_hash`; the pair, side and
    // mailbox stay. Replacing a credential with itself changes nothing and succeeds, so a retry
    // made with the new credential after a lost reply succeeds too.
    virtual Result<Replaced> replace_credential(const Caller& who, std::string_view old_hash,
                                                std::string_view new_hash) = 0;
    // Revokes a pair: its credentials stop working and its mailboxes are emptied. False if unknown.
    virtual Result<bool> revoke(std::string_view pair) = 0;
    // False if the pair is unknown or revoked.
    virtual Result<bool> set_alert(std::string_view pair, const AlertTarget& alert) = 0;
    virtual Result<std::vector<PairSummary>> pairs(std::int64_t now_ms) = 0;
};

// Opens (creating if needed, mode 0600) and migrates the SQLite file.
Result<std::unique_ptr<MailStore>> open_sqlite_store(const std::filesystem::path& path);

// Connects to a PostgreSQL database given as a "postgresql://…" URL and creates or migrates its
// schema; several relay instances may share it.
Result<std::unique_ptr<MailStore>> open_postgres_store(const std::string& url);
bool is_postgres_url(std::string_view database);

// The backend a `database` setting names: a "postgresql://" URL, else a SQLite file given as a
// plain path or as "sqlite:PATH".
Result<std::unique_ptr<MailStore>> open_store(const std::string& database);

}  // namespace korvane::relay
