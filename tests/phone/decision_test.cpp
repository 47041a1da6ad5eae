// Signed phone decisions on a real database file: every refusal of the verifier, acceptance
// with its effects, replays, enrolment rules, revocation, concurrency, the Wycheproof ES256
// vectors, decisions signed by the jose package, and the shared action_digest vectors.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "phone/es256.hpp"
#include "phone/phone_fixture.hpp"

using namespace korvane;
using namespace korvane::phone;
using korvane::phone::testing::ClaimsSpec;
using korvane::phone::testing::kHeader;
using korvane::phone::testing::Signer;

namespace {

// Every refusal from the phone verifier reports this one text, so the tests compare errors against
// it; broker refusals carry their own text instead (see BrokerRefusalsPassThroughUnchanged).
const std::string kRejected = "Phone decision rejected.";

// Reads the whole file in binary mode; a path that cannot be opened gives an empty string rather
// than an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Turns each pair of hex digits into one byte, e.g. "0aff" gives {0x0a, 0xff}; the `i + 1 < size`
// bound drops a trailing odd digit, and there is no checking beyond what std::stoi does.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Changes the unused low bits of a segment's last character (same bytes to a lax decoder).
std::string with_unused_bits(std::string segment) {
    // The base64url alphabet in value order, so a character's index is its 6-bit value and `^ 1`
    // flips only that value's lowest bit, e.g. 'A' (0) becomes 'B' (1). An 86-character signature
    // segment carries 516 bits for 64 bytes (512 bits), so that bit is one of 4 unused ones.
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // A reference, so the change lands in the copied segment that is returned.
    char& last = segment.back();
    last = alphabet[alphabet.find(last) ^ 1];
    return segment;
}

// Splits on every dot and keeps empty pieces: "a.b.c" gives three parts, "a..b" gives an empty
// middle part, and text without a dot gives one part.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0, dot;
    while ((dot = text.find('.', start)) != std::string::npos) {
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

// Adds shortcuts over PhoneStoreTest so that a test can build a signed decision differing from the
// valid one in a single way.
class Decisions : public korvane::phone::testing::PhoneStoreTest {
protected:
    // `now` is in milliseconds; kNow is the instant at which the fixture's claims are valid.
    Result<Receipt> accept(const std::string& text, std::int64_t now = kNow) {
        return accept_phone_decision(store(), text, now);
    }
    // Edits the JSON form of the valid claims before signing, for members ClaimsSpec cannot
    // express (extra, missing, wrong-typed). The signature is good over the edited text, so only
    // the claims rules can refuse it.
    std::string with_claims(const std::function<void(OJson&)>& edit) {
        OJson c = claims(request_).json();
        edit(c);
        return signer_.sign(kHeader, dump(c));
    }
    // iat and exp are in seconds; the text stays correctly signed, so the outcome rests on the
    // time rules.
    std::string with_times(std::int64_t iat, std::int64_t exp) {
        auto c = claims(request_);
        c.iat = iat;
        c.exp = exp;
        return signed_text(c);
    }
};

// Every case must give the generic refusal, leave request_ Pending and store no receipt; it all
// runs against one request, so an earlier refusal must not affect a later case.
TEST_F(Decisions, RefusalsLeaveTheRequestPendingAndStoreNothing) {
    auto base = claims(request_);
    // `good` is the valid text; `parts` holds its header, claims and signature segments so that
    // cases can splice them.
    const std::string good = signed_text(base);
    auto parts = split(good);
    // A second signer whose key the fixture never enrols.
    Signer other;
    struct Case {
        const char* name;
        std::function<std::string()> make;
        // Defaults to kNow, so only the negative-clock case overrides it.
        std::int64_t now = kNow;
    };
    std::vector<Case> cases = {
        {"32769 bytes", [&] { return std::string(32769, 'A'); }},
        {"negative clock", [&] { return std::string(good); }, -1},
        {"two parts", [&] { return parts[0] + "." + parts[1]; }},
        {"four parts", [&] { return good + ".AAAA"; }},
        {"padded header", [&] { return base64url_encode(kHeader + " ") + "=." + parts[1] + "." + parts[2]; }},
        {"unused bits in signature", [&] { return parts[0] + "." + parts[1] + "." + with_unused_bits(parts[2]); }},
        {"header with kid",
         [&] { return signer_.sign(R"({"alg":"ES256","typ":"korvane+jwt","kid":"a"})", dump(base.json())); }},
        {"typ in other case",
         [&] { return signer_.sign(R"({"alg":"ES256","typ":"KORVANE+JWT"})", dump(base.json())); }},
        {"alg none", [&] { return signer_.sign(R"({"alg":"none","typ":"korvane+jwt"})", dump(base.json())); }},
        {"duplicate alg",
         [&] { return signer_.sign(R"({"alg":"HS256","alg":"ES256","typ":"korvane+jwt"})", dump(base.json())); }},
        {"text after header", [&] { return signer_.sign(kHeader + " x", dump(base.json())); }},
        {"claims extra member", [&] { return with_claims([](OJson& c) { c["nbf"] = 1; }); }},
        {"body extra member", [&] { return with_claims([](OJson& c) { c["body"]["note"] = "x"; }); }},
        {"claims missing exp", [&] { return with_claims([](OJson& c) { c.erase("exp"); }); }},
        {"version 2", [&] { return with_claims([](OJson& c) { c["version"] = 2; }); }},
        {"type not decision", [&] { return with_claims([](OJson& c) { c["type"] = "pairing"; }); }},
        {"choice always", [&] { return with_claims([](OJson& c) { c["body"]["choice"] = "always_allow"; }); }},
        {"jti not a UUID", [&] { return with_claims([](OJson& c) { c["jti"] = "decision-1"; }); }},
        {"iat in the next second", [&] { return with_times(kNowS + 1, kNowS + 60); }},
        {"exp equal to now", [&] { return with_times(kNowS - 60, kNowS); }},
        {"lifetime 121 s", [&] { return with_times(kNowS - 1, kNowS + 120); }},
        {"negative iat", [&] { return with_times(-1, kNowS + 1); }},
        {"iss and aud swapped",
         [&] {
             // Both ids are UUIDs, so the swapped text is still well formed.
             auto c = base;
             std::swap(c.iss, c.aud);
             return signed_text(c);
         }},
        {"audience another desktop",
         [&] {
             auto c = base;
             // A fresh UUID: well formed, but not the desktop the pairing was enrolled with.
             c.aud = *new_uuid();
             return signed_text(c);
         }},
        {"unknown pairing",
         [&] {
             auto c = base;
             // A fresh pairing id that has no enrolment row.
             c.pairing_id = *new_uuid();
             return signed_text(c);
         }},
        {"other phone's key", [&] { return other.sign(kHeader, dump(base.json())); }},
        {"signature of other claims",
         [&] { return parts[0] + "." + parts[1] + "." + split(with_times(kNowS - 6, kNowS + 50))[2]; }},
        {"r zero",
         [&] {
             // r is 32 zero bytes and s is 1, so the signature has the correct 64-byte length and
             // the case tests a zero r, not the length.
             std::vector<std::uint8_t> sig(64, 0);
             sig[63] = 1;
             return parts[0] + "." + parts[1] + "." + base64url_encode(sig.data(), sig.size());
         }},
        {"s equal to the order",
         [&] {
             auto sig = base64url_decode(parts[2]).value();
             // The value named by the case, written over bytes 32..63, the s half of the 64-byte
             // r||s signature.
             auto n = from_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
             std::copy(n.begin(), n.end(), sig.begin() + 32);
             return parts[0] + "." + parts[1] + "." + base64url_encode(sig.data(), sig.size());
         }},
        {"63-byte signature",
         [&] {
             auto sig = base64url_decode(parts[2]).value();
             // Dropping one byte leaves 63 bytes, which encode to 84 characters.
             sig.pop_back();
             return parts[0] + "." + parts[1] + "." + base64url_encode(sig.data(), sig.size());
         }},
        {"upper-case digest",
         [&] {
             auto c = base;
             // The same digest with upper-case letters; its refusal shows the digest is matched as
             // exact text.
             for (auto& ch : c.digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             return signed_text(c);
         }},
        {"unknown request",
         [&] {
             auto c = base;
             // A well-formed request id that has no stored request.
             c.request_id = *new_uuid();
             return signed_text(c);
         }},
    };
    // ASSERT stops at the first case that is wrongly accepted, because an applied decision would
    // change the request for every later case.
    for (const auto& c : cases) {
        auto result = accept(c.make(), c.now);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), kRejected) << c.name;
        EXPECT_EQ(state_of(request_.id), broker::RequestState::Pending) << c.name;
    }
    // No refusal may have left a receipt row behind.
    EXPECT_EQ(scalar("SELECT count(*) FROM phone_receipts"), 0);
    // The untouched original is still good afterwards.
    EXPECT_TRUE(accept(good));
}

TEST_F(Decisions, TimeBoundsAtTheEdges) {
    // kNowS is kNow / 1000 rounded down, so iat == kNowS counts as not in the future even though
    // now is 123 ms into that second.
    EXPECT_TRUE(accept(with_times(kNowS, kNowS + 1)));  // iat equal to the current second
    // A new pending request, because request_ is already decided by the previous line.
    auto second = submit_pending(kNow);
    auto c = claims(second);
    c.iat = kNowS - 120;
    c.exp = kNowS + 0;  // exp - iat = 120 but exp equals now: refused
    EXPECT_FALSE(accept(signed_text(c)));
    c.exp = kNowS + 1;
    // exp - iat = 120 with exp one second after now: the longest lifetime the verifier accepts.
    c.iat = kNowS + 1 - 120;
    EXPECT_TRUE(accept(signed_text(c)));  // exactly 120 s
}

TEST_F(Decisions, SizeLimitIsInclusive) {
    // Whitespace around the header and claims objects is allowed: pad both until the whole text
    // has the wanted size (the signature part is always 86 characters).
    auto body = dump(claims(request_).json());
    // Unpadded base64url length of n bytes: 3 gives 4, 4 gives 6, 5 gives 7.
    auto encoded = [](std::size_t bytes) { return (4 * bytes + 2) / 3; };
    auto signed_of_size = [&](std::size_t total) {
        // Up to three header paddings are tried, so that the claims length left over can avoid the
        // one impossible remainder.
        for (std::size_t h = 0; h < 3; ++h) {
            const std::size_t header_len = encoded(kHeader.size() + h);
            // The two 1s are the dots and 86 is the signature segment (64 bytes).
            const std::size_t claims_len = total - header_len - 1 - 1 - 86;
            if (claims_len % 4 == 1) continue;  // no byte count encodes to that length
            // Inverts `encoded` for lengths of 0, 2 or 3 mod 4: 6 gives 4 bytes, 7 gives 5 and 8
            // gives 6.
            const std::size_t claims_bytes = claims_len * 3 / 4;
            // Trailing spaces after the claims object pad it to the needed byte count; this needs
            // claims_bytes >= body.size().
            return signer_.sign(kHeader + std::string(h, ' '), body + std::string(claims_bytes - body.size(), ' '));
        }
        // Only reached when no padding fits; the size assertions below then fail.
        return std::string();
    };
    // 32768 bytes is the largest accepted text, and 32769 is the same size as the first refusal
    // case above.
    const std::string over = signed_of_size(32769), at = signed_of_size(32768);
    ASSERT_EQ(over.size(), 32769u);
    ASSERT_EQ(at.size(), 32768u);
    EXPECT_EQ(accept(over).error(), kRejected);
    EXPECT_TRUE(accept(at));
}

TEST_F(Decisions, BothChoicesApplyLikeTheDesktopChoice) {
    // An allow_once receipt must match this exact JSON, including the id the verifier assigns to
    // the decision.
    auto allowed = accept(signed_text(claims(request_, "allow_once")));
    ASSERT_TRUE(allowed) << allowed.error();
    EXPECT_EQ(dump(allowed->to_json()), dump(OJson{{"computerId", desktop_},
                                                   {"requestId", request_.id},
                                                   {"pairingId", pair_},
                                                   {"decisionId", allowed->decision_id},
                                                   {"choice", "allow_once"},
                                                   {"accepted", true}}));
    // decode_request reads the stored request back: allow_once leaves it Ready with choice
    // AllowOnce, just as the desktop's choice would.
    auto r = broker::decode_request(store(), request_.id);
    EXPECT_EQ(r->state, broker::RequestState::Ready);
    EXPECT_EQ(r->choice, Choice::AllowOnce);

    auto second = submit_pending(kNow);
    // A block goes to a second pending request, because request_ has already been decided.
    auto blocked = accept(signed_text(claims(second, "block")));
    ASSERT_TRUE(blocked) << blocked.error();
    r = broker::decode_request(store(), second.id);
    EXPECT_EQ(r->state, broker::RequestState::Denied);
    EXPECT_EQ(r->choice, Choice::Block);
    // Neither choice creates an allow rule (only the desktop's "always allow" does).
    EXPECT_EQ(scalar("SELECT count(*) FROM integration_allow_rules"), 0);
}

TEST_F(Decisions, ReplaysAnswerTheStoredReceiptAndNeverApplyTwice) {
    auto c = claims(request_);
    auto text = signed_text(c);
    auto first = accept(text);
    ASSERT_TRUE(first);
    // The request is now "ready": the replay check comes before the state check.
    auto again = accept(text, kNow + 1000);
    ASSERT_TRUE(again);
    // The replay returns a receipt equal to the first one and does not apply the decision again.
    EXPECT_EQ(*first, *again);
    EXPECT_EQ(scalar("SELECT count(*) FROM phone_receipts"), 1);
    // The same jti with other content (a fresh signature over other claims).
    c.choice = "block";
    // The same jti over different claims is not treated as a replay and is refused.
    EXPECT_EQ(accept(signed_text(c)).error(), kRejected);
    // A new jti for an already decided request.
    c.jti = *new_uuid();
    c.choice = "allow_once";
    EXPECT_EQ(accept(signed_text(c)).error(), kRejected);
    // After exp the resend is refused though the decision stays applied.
    EXPECT_EQ(accept(text, (c.exp + 1) * 1000).error(), kRejected);
    // The late refusal does not undo the applied decision.
    EXPECT_EQ(state_of(request_.id), broker::RequestState::Ready);
}

TEST_F(Decisions, ChangedPayloadOrStateIsRefused) {
    auto text = signed_text(claims(request_));
    // Changes the stored payload after the text was signed, so the signed digest no longer matches
    // the stored request.
    sql("UPDATE permission_requests SET payload=json_set(payload,'$.expiresAt',expires_at+1) WHERE id='" + request_.id +
        "'");
    EXPECT_EQ(accept(text).error(), kRejected);

    auto second = submit_pending(kNow);
    auto text2 = signed_text(claims(second));
    // The desktop decides first, through the broker, so the phone's decision arrives for a request
    // that is no longer pending.
    ASSERT_TRUE(broker::decide_permission(store(), second.id, Choice::Block, kNow));
    EXPECT_EQ(accept(text2).error(), kRejected);
    // Past its expiry, a request still marked pending is refused too.
    auto third = submit_pending(kNow - 119000);
    // The claims still pass their own time rules at kNow + 1000 (iat kNowS - 5, exp kNowS + 55),
    // so the refusal comes from the request itself.
    EXPECT_EQ(accept(signed_text(claims(third)), kNow + 1000).error(), kRejected);
}

TEST_F(Decisions, BrokerRefusalsPassThroughUnchanged) {
    auto text = signed_text(claims(request_));
    Settings s = default_settings();
    s.blocked_applications = {"Agent"};
    // Writes the settings row directly, blocking the application the fixture enrolled as "Agent".
    sql("UPDATE settings SET payload='" + dump(s.to_json()) + "' WHERE id=1");
    auto result = accept(text);
    ASSERT_FALSE(result);
    // The broker's own message comes through rather than the generic phone refusal, and nothing is
    // applied or stored.
    EXPECT_NE(result.error(), kRejected);
    EXPECT_EQ(state_of(request_.id), broker::RequestState::Pending);
    EXPECT_EQ(scalar("SELECT count(*) FROM phone_receipts"), 0);
}

TEST_F(Decisions, RevokingWithdrawsReadyApprovalsAndRefusesLaterDecisions) {
    auto approved = accept(signed_text(claims(request_, "allow_once")));
    ASSERT_TRUE(approved);
    auto denied_request = submit_pending(kNow);
    ASSERT_TRUE(accept(signed_text(claims(denied_request, "block"))));
    auto open = submit_pending(kNow);

    // Revoking turns an approved, still-Ready request into Expired, leaves a denied one Denied,
    // and refuses later decisions for requests still open.
    ASSERT_TRUE(revoke_pairing(store(), pair_));
    EXPECT_EQ(state_of(request_.id), broker::RequestState::Expired);
    EXPECT_EQ(state_of(denied_request.id), broker::RequestState::Denied);
    EXPECT_EQ(accept(signed_text(claims(open))).error(), kRejected);
    // The receipts of the two decisions made before revocation are kept.
    EXPECT_EQ(scalar("SELECT count(*) FROM phone_receipts"), 2);
    EXPECT_TRUE(revoke_pairing(store(), *new_uuid()));  // unknown id: nothing changes
}

TEST_F(Decisions, EnrolmentRules) {
    auto key = signer_.point();
    EXPECT_TRUE(enroll_verified_phone(store(), pair_, desktop_, phone_, key));  // same again: harmless
    EXPECT_EQ(scalar("SELECT count(*) FROM phone_pairings"), 1);
    Signer other;
    // A different key under an existing pairing id is refused as a changed pairing; so is a
    // different phone id on the next line.
    EXPECT_EQ(enroll_verified_phone(store(), pair_, desktop_, phone_, other.point()).error(), kPairingChanged);
    EXPECT_EQ(enroll_verified_phone(store(), pair_, desktop_, *new_uuid(), key).error(), kPairingChanged);

    // Compressed, wrong length, off the curve, non-UUID identities.
    std::vector<std::uint8_t> compressed(key.begin(), key.begin() + 33);
    // SEC1 compressed form: the 32-byte x with a 0x02/0x03 prefix taken from the parity of y's
    // last byte (key[64]).
    compressed[0] = static_cast<std::uint8_t>(0x02 | (key[64] & 1));
    auto off_curve = key;
    // Flipping the lowest bit of y moves the point off the curve.
    off_curve[64] ^= 1;
    // Each bad key uses a fresh pairing id, so a pairing conflict cannot be the reason for its
    // refusal.
    for (const auto& bad : {compressed, off_curve, std::vector<std::uint8_t>(65, 0)})
        EXPECT_EQ(enroll_verified_phone(store(), *new_uuid(), desktop_, phone_, bad).error(), kRejected);
    EXPECT_EQ(enroll_verified_phone(store(), "pair", desktop_, phone_, key).error(), kRejected);

    // Together with the fixture's pairing, desktop_ then holds five, and the sixth is refused;
    // after pair_ is revoked its id stays unusable, but a new pairing fits again.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(enroll_verified_phone(store(), *new_uuid(), desktop_, *new_uuid(), key));
    EXPECT_EQ(enroll_verified_phone(store(), *new_uuid(), desktop_, *new_uuid(), key).error(), kTooManyPhones);
    ASSERT_TRUE(revoke_pairing(store(), pair_));
    EXPECT_EQ(enroll_verified_phone(store(), pair_, desktop_, phone_, key).error(), kPairingChanged);
    EXPECT_TRUE(enroll_verified_phone(store(), *new_uuid(), desktop_, *new_uuid(), key));
}

TEST_F(Decisions, TwoThreadsPresentingTheSameTextApplyItOnce) {
    const std::string text = signed_text(claims(request_));
    // Results start as failures, so a thread that never stored one fails the assertions.
    std::vector<Result<Receipt>> results(2, fail("not run"));
    std::vector<std::thread> threads;
    threads.reserve(2);
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            // The shared store's lock serialises the two threads, so one applies the decision and
            // the other must be answered as a replay with the same receipt.
            auto guard = shared_->lock();
            results[static_cast<std::size_t>(i)] = accept_phone_decision(**guard, text, kNow);
        });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(results[0]) << results[0].error();
    ASSERT_TRUE(results[1]) << results[1].error();
    EXPECT_EQ(*results[0], *results[1]);
    EXPECT_EQ(scalar("SELECT count(*) FROM phone_receipts"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM integration_allow_rules"), 0);
}

TEST_F(Decisions, TwoConnectionsRaceThroughTheImmediateTransaction) {
    // A second connection to the same file (as another process would have): the write lock of
    // BEGIN IMMEDIATE makes the replay check and the insert atomic across connections too.
    auto other = Store::open(dir_ / "protection.db");
    ASSERT_TRUE(other);
    const std::string text = signed_text(claims(request_));
    Result<Receipt> a = fail("not run"), b = fail("not run");
    std::thread t1([&] {
        auto guard = shared_->lock();
        a = accept_phone_decision(**guard, text, kNow);
    });
    // This thread uses the second connection without the lock, so only the database's transaction
    // keeps the two apart.
    std::thread t2([&] { b = accept_phone_decision(*other, text, kNow); });
    t1.join();
    t2.join();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(scalar("SELECT count(*) FROM phone_receipts"), 1);
}

TEST_F(Decisions, DecisionsSignedByJoseVerify) {
    // The jose phone gets its own pairing: its key is made by node, the pairing id beforehand.
    const std::string pair = *new_uuid();
    ClaimsSpec allow = claims(request_);
    auto second = submit_pending(kNow);
    ClaimsSpec block = claims(second, "block");
    // Both claims name the new pairing; its key is known only after node has signed, so enrolment
    // comes after the script runs.
    allow.pairing_id = block.pairing_id = pair;
    OJson spec = {{"claims", OJson::array({allow.json(), block.json()})}};
    std::string command =
        "node '" KORVANE_SOURCE_DIR "/tests/phone/jose_sign.mjs' '" KORVANE_SOURCE_DIR "/ui' '" + dump(spec) + "'";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // A non-zero exit status fails the test and prints what the script wrote.
    ASSERT_EQ(pclose(pipe), 0) << out;
    auto reply = parse_json(out);
    ASSERT_TRUE(reply) << out;
    auto key = base64url_decode((*reply)["key"].get<std::string>());
    ASSERT_TRUE(key);
    // Enrolled with the fixture's desktop_ and phone_, so the claims' aud and iss match this
    // pairing.
    ASSERT_TRUE(enroll_verified_phone(store(), pair, desktop_, phone_, *key));

    auto allowed = accept((*reply)["signed"][0].get<std::string>());
    ASSERT_TRUE(allowed) << allowed.error();
    EXPECT_EQ(allowed->choice, PhoneChoice::AllowOnce);
    auto blocked = accept((*reply)["signed"][1].get<std::string>());
    ASSERT_TRUE(blocked) << blocked.error();
    EXPECT_EQ(state_of(second.id), broker::RequestState::Denied);
}

TEST(Es256, WycheproofVectors) {
    auto text = read_file(KORVANE_SOURCE_DIR "/tests/phone/data/wycheproof/ecdsa_secp256r1_sha256_p1363_test.json");
    auto doc = parse_json(text);
    ASSERT_TRUE(doc);
    int valid = 0, refused = 0;
    for (const auto& group : (*doc)["testGroups"]) {
        auto point = from_hex(group["publicKey"]["uncompressed"].get<std::string>());
        // If a group's key fails to load, every test in that group counts as not verified, which
        // satisfies only the "invalid" ones.
        auto key = load_p256_public_key(point);
        for (const auto& test : group["tests"]) {
            auto msg = from_hex(test["msg"].get<std::string>());
            auto sig = from_hex(test["sig"].get<std::string>());
            bool ok = key && verify_es256(key->get(),
                                          std::string_view(reinterpret_cast<const char*>(msg.data()), msg.size()), sig);
            const auto result = test["result"].get<std::string>();
            // Results other than "valid" and "invalid" are neither checked nor counted.
            if (result == "valid") {
                EXPECT_TRUE(ok) << "tcId " << test["tcId"];
                ++valid;
            } else if (result == "invalid") {
                EXPECT_FALSE(ok) << "tcId " << test["tcId"] << " " << test["comment"];
                ++refused;
            }
        }
    }
    // Both counts must be above zero, so an empty or unreadable vector file cannot pass.
    EXPECT_GT(valid, 0);
    EXPECT_GT(refused, 0);
}

TEST(ActionDigest, SharedVectors) {
    auto doc = parse_json(read_file(KORVANE_SOURCE_DIR "/protocol/digest_vectors.json"));
    ASSERT_TRUE(doc);
    ASSERT_FALSE((*doc)["vectors"].empty());
    for (const auto& v : (*doc)["vectors"]) {
        // Each vector's request must parse and then give the same canonical text and digest as the
        // shared file.
        auto request = broker::PermissionRequest::from_json(v["request"]);
        ASSERT_TRUE(request) << v["name"] << ": " << request.error();
        EXPECT_EQ(action_digest_text(*request), v["text"].get<std::string>()) << v["name"];
        EXPECT_EQ(action_digest(*request), v["digest"].get<std::string>()) << v["name"];
    }
}

}  // namespace
