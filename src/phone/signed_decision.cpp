// Strict readers for the signed decision and the checks that precede the database.
#include "phone/signed_decision.hpp"

#include "core/ids.hpp"

namespace korvane::phone {

Failure invalid(std::string cause) { return fail(FailureCode::rejected, kDecisionRejected, std::move(cause)); }

// Only PhoneChoice::AllowOnce yields Choice::AllowOnce; every other value yields Choice::Block.
Choice to_choice(PhoneChoice choice) { return choice == PhoneChoice::AllowOnce ? Choice::AllowOnce : Choice::Block; }

// The shared reader already refuses a member named twice at any depth.
Result<Json> parse_strict_json(std::string_view text) { return parse_json(text); }

// Members are read in a fixed order, and the first failing read or done() returns its failure at
// once; h is returned only after all of them succeed.
Result<Header> Header::from_json(const Json& j) {
    KORVANE_ASSIGN(auto reader, ObjectReader::open(j));
    Header h;
    KORVANE_ASSIGN(h.alg, reader.get<std::string>("alg"));
    KORVANE_ASSIGN(h.typ, reader.get<std::string>("typ"));
    KORVANE_TRY(reader.done());
    return h;
}

Result<Decision> Decision::from_json(const Json& j) {
    KORVANE_ASSIGN(auto reader, ObjectReader::open(j));
    Decision d;
    KORVANE_ASSIGN(d.request_id, reader.get<std::string>("requestId"));
    KORVANE_ASSIGN(d.digest, reader.get<std::string>("digest"));
    KORVANE_ASSIGN(d.choice, reader.get<PhoneChoice>("choice"));
    KORVANE_TRY(reader.done());
    return d;
}

Result<Claims> Claims::from_json(const Json& j) {
    KORVANE_ASSIGN(auto reader, ObjectReader::open(j));
    Claims c;
    KORVANE_ASSIGN(c.version, reader.get<std::uint8_t>("version"));
    KORVANE_ASSIGN(c.pairing_id, reader.get<std::string>("pairingId"));
    KORVANE_ASSIGN(c.type, reader.get<std::string>("type"));
    KORVANE_ASSIGN(c.body, reader.get<Decision>("body"));
    KORVANE_ASSIGN(c.iss, reader.get<std::string>("iss"));
    KORVANE_ASSIGN(c.aud, reader.get<std::string>("aud"));
    KORVANE_ASSIGN(c.jti, reader.get<std::string>("jti"));
    KORVANE_ASSIGN(c.iat, reader.get<std::int64_t>("iat"));
    KORVANE_ASSIGN(c.exp, reader.get<std::int64_t>("exp"));
    KORVANE_TRY(reader.done());
    return c;
}

OJson Receipt::to_json() const {
    OJson j = OJson::object();
    j["computerId"] = computer_id;
    j["requestId"] = request_id;
    j["pairingId"] = pairing_id;
    j["decisionId"] = decision_id;
    j["choice"] = std::string(enum_text(choice));
    j["accepted"] = accepted;
    return j;
}

Result<Receipt> Receipt::from_json(const Json& j) {
    KORVANE_ASSIGN(auto reader, ObjectReader::open(j));
    Receipt r;
    KORVANE_ASSIGN(r.computer_id, reader.get<std::string>("computerId"));
    KORVANE_ASSIGN(r.request_id, reader.get<std::string>("requestId"));
    KORVANE_ASSIGN(r.pairing_id, reader.get<std::string>("pairingId"));
    KORVANE_ASSIGN(r.decision_id, reader.get<std::string>("decisionId"));
    KORVANE_ASSIGN(r.choice, reader.get<PhoneChoice>("choice"));
    KORVANE_ASSIGN(r.accepted, reader.get<bool>("accepted"));
    KORVANE_TRY(reader.done());
    // to_json will write a receipt whose accepted is false, but reading one back refuses it, so
    // every Receipt that comes out of here has accepted true.
    if (!r.accepted) return fail("A stored receipt must be accepted.");
    return r;
}

namespace {

// Decodes one segment (strict base64url) and reads it as T.
template <class T>
Result<T> read_segment(std::string_view segment, const char* what) {
    auto bytes = base64url_decode(segment);
    if (!bytes) return invalid(std::string(what) + " is not strict base64url");
    // The view points into the decoded bytes, which stay alive until this function returns, so
    // parsing and from_json both finish before the buffer goes away.
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto json = parse_strict_json(text);
    // Each failure is wrapped with the segment's name, so a bad claims part logs as "claims: ..."
    // while the caller still sees only kDecisionRejected.
    if (!json) return invalid(std::string(what) + ": " + json.error());
    auto value = T::from_json(*json);
    if (!value) return invalid(std::string(what) + ": " + value.error());
    return value;
}

}  // namespace

Result<SignedDecision> read_signed_decision(std::string_view text, std::int64_t now_ms) {
    if (text.size() > kMaxSignedBytes) return invalid("signed text too long");
    if (now_ms < 0) return invalid("clock before the epoch");

    // Exactly two dots are required: "a.b.c" gives first 1 and second 3 with no third dot, while
    // "a.b" and "a.b.c.d" are refused.
    std::size_t first = text.find('.');
    if (first == std::string_view::npos) return invalid("not three parts");
    std::size_t second = text.find('.', first + 1);
    if (second == std::string_view::npos || text.find('.', second + 1) != std::string_view::npos)
        return invalid("not three parts");

    KORVANE_ASSIGN(auto header, read_segment<Header>(text.substr(0, first), "header"));
    // The header is judged before the claims are decoded, so a wrong alg or typ costs no claims
    // parsing.
    if (header.alg != "ES256" || header.typ != "korvane+jwt") return invalid("unexpected alg or typ");
    // The middle part starts after the first dot and runs up to the second: for "a.bb.c", first 1
    // and second 4 give substr(2, 2), which is "bb".
    KORVANE_ASSIGN(auto claims, read_segment<Claims>(text.substr(first + 1, second - first - 1), "claims"));

    // now_ms is not negative here, so the division truncates down to whole seconds: 1999 ms
    // becomes second 1.
    const std::int64_t now_s = now_ms / 1000;
    if (claims.version != 1) return invalid("unsupported version");
    if (claims.type != "decision") return invalid("not a decision");
    // Valid only when iat <= now_s < exp and the lifetime is at most kMaxLifetimeSeconds. With iat
    // 100, exp 220 passes until now_s reaches 220, and exp 221 is refused. The earlier tests
    // ensure iat >= 0 and exp > iat before exp - iat is computed, so the subtraction cannot
    // overflow.
    if (claims.iat < 0 || now_s < claims.iat || now_s >= claims.exp || claims.iat >= claims.exp ||
        claims.exp - claims.iat > kMaxLifetimeSeconds)
        return invalid("outside its validity window");
    if (!parse_uuid(claims.jti)) return invalid("jti is not a UUID");

    SignedDecision out;
    // Both views point into `text` with no copy; signing_input keeps the dot between parts one and
    // two, and the signature stays encoded and unchecked here.
    out.signing_input = text.substr(0, second);
    out.signature_part = text.substr(second + 1);
    out.claims = std::move(claims);
    return out;
}

}  // namespace korvane::phone
