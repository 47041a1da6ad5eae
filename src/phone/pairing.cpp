// Pairings and accepted decisions in the Store. The order of the checks matters: nothing touches
// the database before the token's shape and times hold, and the replay check runs before the
// request's state so that a resend after "ready" still answers its receipt.
#include "phone/pairing.hpp"

#include <algorithm>

#include "broker/lifecycle.hpp"
#include "core/ids.hpp"
#include "phone/digest.hpp"
#include "phone/es256.hpp"

namespace korvane::phone {

namespace {

template <class T>
Failure db_invalid(const Result<T>& result) {
    // The database cause and message are joined into one invalid failure.
    return invalid("database: " + result.failure().cause + result.failure().message);
}

}  // namespace

Result<Receipt> accept_phone_decision(Store& store, std::string_view signed_text, std::int64_t now_ms) {
    // The token's shape and times are checked here, before any database access.
    KORVANE_ASSIGN(auto decision, read_signed_decision(signed_text, now_ms));
    const Claims& claims = decision.claims;

    // An immediate transaction holds the write lock across the lookups, the decision and the
    // receipt insert.
    auto tx = store.begin(sql::Transaction::Mode::Immediate);
    if (!tx) return db_invalid(tx);

    std::string desktop_id, phone_id;
    std::vector<std::uint8_t> signing_key;
    {
        // Only active pairings are matched, so a revoked pairing is reported as unknown.
        auto stmt =
            store.prepare("SELECT desktop_id,phone_id,signing_key FROM phone_pairings WHERE id=?1 AND active=1");
        if (!stmt) return db_invalid(stmt);
        auto row = stmt->bind(1, claims.pairing_id).step();
        if (!row) return db_invalid(row);
        if (!*row) return invalid("unknown or revoked pairing");
        desktop_id = stmt->column_text(0);
        phone_id = stmt->column_text(1);
        signing_key = stmt->column_blob(2);
    }
    // The token must come from the paired phone and be meant for this desktop.
    if (claims.iss != phone_id || claims.aud != desktop_id) return invalid("issuer or audience mismatch");

    auto signature = base64url_decode(decision.signature_part);
    // The signature must decode to exactly the 64-byte r ‖ s form.
    if (!signature || signature->size() != kSignatureBytes) return invalid("signature is not 64 bytes");
    auto key = load_p256_public_key(signing_key);
    if (!key) return invalid("stored key: " + key.failure().cause);
    if (!verify_es256(key->get(), decision.signing_input, *signature)) return invalid("signature did not verify");

    // The hash of the whole signed text tells a resend of the same decision apart from a reused
    // decision id.
    const std::string message_hash = sha256_hex(signed_text);
    {
        auto stmt = store.prepare("SELECT message_hash,receipt FROM phone_receipts WHERE decision_id=?1");
        if (!stmt) return db_invalid(stmt);
        auto row = stmt->bind(1, claims.jti).step();
        if (!row) return db_invalid(row);
        if (*row) {
            // A known decision id with a different hash is refused; with the same hash, the stored
            // receipt is returned unchanged.
            if (stmt->column_text(0) != message_hash) return invalid("decision id reused for other content");
            auto stored = from_json_text<Receipt>(stmt->column_text(1));
            if (!stored) return invalid("stored receipt unreadable");
            stmt->reset();
            auto committed = tx->commit();
            if (!committed) return db_invalid(committed);
            return stored;
        }
    }

    {
        auto request = broker::decode_request(store, claims.body.request_id);
        // A missing request is reported as unknown; any other failure is a database error.
        if (!request && request.code() == FailureCode::not_found) return invalid("unknown request");
        if (!request) return db_invalid(request);
        // Expiry is inclusive: with expires_at 1000 and now_ms 1000 the request is no longer
        // pending.
        if (request->state != broker::RequestState::Pending || now_ms >= request->expires_at)
            return invalid("request no longer pending");
        // The phone's digest must match the request as stored now, so it must have signed exactly
        // what it was shown.
        if (action_digest(*request) != claims.body.digest) return invalid("digest does not match the request");
    }

    // The decision and the receipt below are committed together, or neither is.
    KORVANE_TRY(
        broker::apply_permission_decision(store, claims.body.request_id, to_choice(claims.body.choice), now_ms));

    Receipt receipt{desktop_id, claims.body.request_id, claims.pairing_id, claims.jti, claims.body.choice, true};
    auto inserted = store.run(
        "INSERT INTO phone_receipts(decision_id,pairing_id,request_id,message_hash,receipt) VALUES(?1,?2,?3,?4,?5)",
        claims.jti, claims.pairing_id, claims.body.request_id, message_hash, dump(receipt.to_json()));
    if (!inserted) return db_invalid(inserted);
    auto committed = tx->commit();
    if (!committed) return db_invalid(committed);
    return receipt;
}

Result<void> enroll_verified_phone(Store& store, std::string_view pair, std::string_view desktop,
                                   std::string_view phone, std::span<const std::uint8_t> key) {
    // All three ids must parse as UUIDs and the key must load before the database is read.
    if (!parse_uuid(pair) || !parse_uuid(desktop) || !parse_uuid(phone)) return invalid("identity is not a UUID");
    auto loaded = load_p256_public_key(key);
    if (!loaded) return invalid("phone key: " + loaded.failure().cause);

    auto stmt = store.prepare("SELECT desktop_id,phone_id,signing_key,active FROM phone_pairings WHERE id=?1");
    if (!stmt) return db_invalid(stmt);
    auto row = stmt->bind(1, pair).step();
    if (!row) return db_invalid(row);
    // An existing pairing id succeeds only when it is active and its ids and key are identical;
    // any difference, including a revoked pairing, is a conflict.
    if (*row) {
        auto stored_key = stmt->column_blob(2);
        bool same = stmt->column_int64(3) == 1 && stmt->column_text(0) == desktop && stmt->column_text(1) == phone &&
                    std::equal(stored_key.begin(), stored_key.end(), key.begin(), key.end());
        if (same) return ok();
        return fail(FailureCode::conflict, kPairingChanged);
    }
    stmt->reset();

    auto count_stmt = store.prepare("SELECT count(*) FROM phone_pairings WHERE active=1");
    if (!count_stmt) return db_invalid(count_stmt);
    auto count = count_stmt->scalar_int64();
    if (!count) return db_invalid(count);
    // Only active pairings count toward the limit.
    if (*count >= kMaxActivePairings) return fail(FailureCode::conflict, kTooManyPhones);

    auto inserted = store.run("INSERT INTO phone_pairings(id,desktop_id,phone_id,signing_key) VALUES(?1,?2,?3,?4)",
                              pair, desktop, phone, key);
    if (!inserted) return db_invalid(inserted);
    return ok();
}

Result<void> revoke_pairing(Store& store, std::string_view pair) {
    auto tx = store.begin(sql::Transaction::Mode::Immediate);
    if (!tx) return db_invalid(tx);
    // Deactivating an id with no row is not an error here.
    auto off = store.run("UPDATE phone_pairings SET active=0 WHERE id=?1", pair);
    if (!off) return db_invalid(off);
    std::vector<std::string> approved;
    {
        // Every request decided through this pairing is collected and passed to withdraw_ready
        // within the same transaction.
        auto stmt = store.prepare("SELECT request_id FROM phone_receipts WHERE pairing_id=?1");
        if (!stmt) return db_invalid(stmt);
        stmt->bind(1, pair);
        for (;;) {
            auto row = stmt->step();
            if (!row) return db_invalid(row);
            if (!*row) break;
            approved.push_back(stmt->column_text(0));
        }
    }
    auto withdrawn = broker::withdraw_ready(store, approved);
    if (!withdrawn) return db_invalid(withdrawn);
    auto committed = tx->commit();
    if (!committed) return db_invalid(committed);
    return ok();
}

}  // namespace korvane::phone
