/*
 * Routes each request by its path to the mailbox, alert, credential or subscription handler, or to
 * the phone app's files, and writes one log line per request through Exchange. Each authenticated
 * handler calls open() first. It checks the method, looks up the bearer credential's hash in the
 * mail store and spends a token from that hash's RateLimiter bucket. Only after that does the
 * handler validate its body and call the store or the notifier. Store failures become 503 or 500
 * through store_failure. housekeeping() is the periodic side: it prunes rate buckets and purges
 * subscriptions and expired envelopes.
 */
#include "routes.hpp"

#include <algorithm>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "credentials.hpp"
#include "log.hpp"
#include "static_files.hpp"

namespace korvane::relay {

namespace {

// A path for the log: the known ones as they are, anything else shortened.
std::string loggable(std::string_view path) { return std::string(path.substr(0, 80)); }

// A store failure as the client hears it: 503 only while the store is really unavailable (busy,
// full, unreadable or unwritable: retrying later can work), 500 when retrying cannot help (a
// damaged file, a broken constraint). The cause goes to the log.
Response store_failure(const Failure& failure, OJson& fields) {
    // The cause is written only to the log fields; the message the client receives never names it.
    fields["cause"] = failure.cause;
    switch (failure.code) {
        // Only busy adds a Retry-After of one second; the other 503 cases leave the retry time to
        // the client.
        case FailureCode::busy: {
            Response r = json_error(503, "The relay is unavailable.");
            r.headers.emplace_back("Retry-After", "1");
            return r;
        }
        case FailureCode::full:
        case FailureCode::storage:
        case FailureCode::unavailable:
            return json_error(503, "The relay is unavailable.");
        // Every other code, such as a broken constraint, gets 500 and no Retry-After.
        default:
            return json_error(500, "The relay failed to answer.");
    }
}

// The strict alert body: exactly `expiresAt` (integer), `operation` ("notify"), `requestId`
// (a UUID), in that order.
// Returns the request's expiry, or nullopt for any other body.
std::optional<std::int64_t> valid_push_body(std::string_view body) {
    // Parsing runs with exceptions off, so malformed JSON comes back discarded instead of
    // throwing, and any bad body ends in nullopt.
    const auto parsed = OJson::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || parsed.size() != 3) return std::nullopt;
    // Keys are checked by position, so the same three keys in another order are refused; the size
    // check above means no key can follow requestId.
    auto it = parsed.begin();
    if (it.key() != "expiresAt" || !(it->is_number_integer())) return std::nullopt;
    const auto expires = it->get<std::int64_t>();
    ++it;
    if (it.key() != "operation" || !it->is_string() || it->get<std::string>() != "notify") return std::nullopt;
    ++it;
    // The request id must have UUID form, but its value is not kept.
    if (it.key() != "requestId" || !it->is_string() || !parse_uuid(it->get<std::string>())) return std::nullopt;
    return expires;
}

// The strict body of a credential replacement: exactly {"credential": <a credential>}.
std::optional<std::string> valid_credential_body(std::string_view body) {
    const auto parsed = OJson::parse(body, nullptr, false);
    // The size must be exactly one, so any field beside credential is refused.
    if (parsed.is_discarded() || !parsed.is_object() || parsed.size() != 1) return std::nullopt;
    const auto it = parsed.find("credential");
    if (it == parsed.end() || !it->is_string() || !is_credential(it->get<std::string>())) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

Response json_error(int status, std::string_view message) { return http::error(status, message); }

Response method_not_allowed(std::string_view allow) {
    Response r = json_error(405, "Method not allowed.");
    r.headers.emplace_back("Allow", std::string(allow));
    return r;
}

std::optional<Response> over_limit(const Request& request, std::size_t max) {
    if (request.body.size() <= max) return std::nullopt;
    return json_error(413, "Request too large.");
}

// The method is cut to 16 characters and the path to 80, so one request cannot make its log line
// arbitrarily long.
Exchange::Exchange(const Request& request, std::string_view path)
    : fields(
          {{"client", client_tag(request.peer)}, {"method", request.method.substr(0, 16)}, {"path", loggable(path)}}) {}

Response Exchange::finish(Response r) {
    fields["status"] = r.status;
    // Statuses of 400 and above are logged as warnings, so refusals and store failures stand out
    // from normal traffic.
    log_event(r.status < 400 ? Level::info : Level::warn, "request", fields);
    return r;
}

// Burst size is a tenth of the per-minute rate, at least one token. With rate 60 the bucket holds
// 6 and refills one token a second; with rate 5 it holds 1.
double RateLimiter::capacity() const { return std::max(1.0, per_minute_ / 10.0); }

bool RateLimiter::admit(const std::string& key, std::chrono::steady_clock::time_point now) {
    // A new key starts with a full bucket, so its first request always passes.
    auto [it, fresh] = buckets_.try_emplace(key, Bucket{capacity(), now});
    auto& b = it->second;
    if (!fresh) {
        const double elapsed = std::chrono::duration<double>(now - b.at).count();
        // Refill grows linearly with elapsed seconds and is capped at capacity: with rate 60, 3
        // tokens left and 2.5 s since the last use, the bucket holds min(6, 3 + 2.5) = 5.5.
        b.tokens = std::min(capacity(), b.tokens + elapsed * per_minute_ / 60.0);
        b.at = now;
    }
    // A refused request spends no token, but the refill timestamp has still moved to now.
    if (b.tokens < 1.0) return false;
    b.tokens -= 1.0;
    return true;
}

void RateLimiter::prune(std::chrono::steady_clock::time_point now) {
    std::erase_if(buckets_, [&](const auto& entry) {
        const double elapsed = std::chrono::duration<double>(now - entry.second.at).count();
        // A bucket whose projected tokens reach capacity behaves like a fresh full one, so erasing
        // it changes no later answer.
        return entry.second.tokens + elapsed * per_minute_ / 60.0 >= capacity();
    });
}

Relay::Relay(MailStore& store, const Settings& settings, Notifier& notifier)
    : store_(store), settings_(settings), notifier_(notifier), limiter_(settings.rate) {}

// Each step runs whatever the one before it did; a failed envelope purge is only logged and tried
// again at the next call.
void Relay::housekeeping() {
    limiter_.prune(std::chrono::steady_clock::now());
    purge_subscriptions();
    auto purged = store_.purge_expired(now_ms());
    if (!purged)
        log_event(Level::error, "purge_failed", {{"cause", purged.failure().cause}});
    else if (*purged > 0)
        log_event(Level::info, "purged", {{"envelopes", *purged}});
}

Response Relay::handle(const Request& request) {
    const std::string_view target = request.target;
    // Routing ignores the query string, so /x?y=1 matches /x.
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == kMailboxPath) return mailbox(request, path);
    if (path == kPushPath) return push(request, path);
    if (path == kCredentialPath) return credential(request, path);
    if (path == kSubscriptionPath) return subscription(request, path);
    // Only unauthenticated paths reach this Exchange; the routes above each build their own, so
    // their log lines can carry the caller.
    Exchange x(request, path);
    // Phone files are served only when phone_dir is set; otherwise these paths get the same 404 as
    // any unknown path.
    if (!settings_.phone_dir.empty() && (path == "/phone" || path.starts_with(kPhonePrefix)))
        return x.finish(request.method == "GET" ? serve_phone_file(settings_.phone_dir, path)
                                                : method_not_allowed("GET"));
    return x.finish(json_error(404, "Not found."));
}

std::optional<Response> Relay::open(const Request& request, std::string_view allow, OJson& fields, Caller& who) {
    bool allowed = false;
    // Walks allow as a list separated by a comma and a space: for POST and "GET, POST" it tests
    // "GET", then "POST", and stops. The method is checked before the credential, so a wrong
    // method gets 405 even without authentication.
    for (std::string_view rest = allow; !rest.empty() && !allowed;) {
        const auto comma = rest.find(", ");
        allowed = request.method == rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
    }
    if (!allowed) return method_not_allowed(allow);
    // A missing, malformed, unknown or revoked credential all get the same answer.
    std::optional<std::string_view> credential;
    if (request.authorization) credential = bearer_credential(*request.authorization);
    if (!credential) return json_error(401, "Unauthorized.");
    // Both the caller lookup and the rate bucket use the credential's hash, not the credential
    // text itself.
    const std::string hash = credential_hash(*credential);
    auto caller = store_.find_caller(hash);
    if (!caller) return store_failure(caller.failure(), fields);
    if (!*caller) return json_error(401, "Unauthorized.");
    who = std::move(**caller);
    fields["pair"] = who.pair;
    fields["side"] = std::string(side_name(who.side));
    // Rate limiting comes after authentication, so only known credentials get buckets; a throttled
    // caller is still named in the log fields set above.
    if (!limiter_.admit(hash, std::chrono::steady_clock::now())) {
        Response r = json_error(429, "Too many requests.");
        r.headers.emplace_back("Retry-After", "10");
        return r;
    }
    return std::nullopt;
}

Response Relay::mailbox(const Request& request, std::string_view path) {
    Exchange x(request, path);
    auto finish = [&](Response r) { return x.finish(std::move(r)); };
    Caller who;
    if (auto refused = open(request, "GET, POST", x.fields, who)) return finish(std::move(*refused));
    const bool post = request.method == "POST";

    const std::int64_t now = now_ms();
    if (post) {
        if (!is_compact_jwe(request.body)) return finish(json_error(400, "The body must be one compact JWE."));
        // The expiry is now plus the configured ttl in milliseconds: a ttl of 600 s posted at
        // 1,000,000 ms expires at 1,600,000 ms.
        const auto expires = now + std::chrono::duration_cast<std::chrono::milliseconds>(settings_.ttl).count();
        auto posted = store_.post(who, request.body, now, expires, settings_.mailbox_cap);
        if (!posted) return finish(store_failure(posted.failure(), x.fields));
        // A full mailbox is not a store failure: the caller gets 429 and may retry after 10
        // seconds.
        if (*posted == Posted::mailbox_full) {
            Response r = json_error(429, "The mailbox is full.");
            r.headers.emplace_back("Retry-After", "10");
            return finish(std::move(r));
        }
        return finish(http::json_response(202, R"({"queued":true})"));
    }

    // Returns at most kMaxFetch (32) envelopes per response.
    auto fetched = store_.fetch(who, now, kMaxFetch);
    if (!fetched) return finish(store_failure(fetched.failure(), x.fields));
    x.fields["delivered"] = fetched->size();
    // Stored envelopes are base64url and dots only, so they need no JSON escaping.
    std::size_t size = 16;
    // The reserve is exact. The wrapper takes 13 bytes for {"messages":[ plus 2 for ]}. Each
    // envelope adds 13 for {"envelope":", 2 for "} and 1 for a comma.
    for (const auto& e : *fetched) size += e.size() + 16;
    std::string body;
    body.reserve(size);
    body += R"({"messages":[)";
    for (std::size_t i = 0; i < fetched->size(); ++i) {
        if (i) body += ',';
        body += R"({"envelope":")";
        body += (*fetched)[i];
        body += R"("})";
    }
    body += "]}";
    return finish(http::json_response(200, std::move(body)));
}

Response Relay::push(const Request& request, std::string_view path) {
    Exchange x(request, path);
    auto finish = [&](Response r) { return x.finish(std::move(r)); };
    Caller who;
    if (auto refused = open(request, "POST", x.fields, who)) return finish(std::move(*refused));
    // Only the computer knows that a request waits; the phone cannot make itself buzz.
    if (who.side != Side::desktop) return finish(json_error(403, "Only the computer may send alerts."));
    // The size is checked after the side, so a phone gets 403 whatever body it sends.
    if (auto refused = over_limit(request, kMaxPushBody)) return finish(std::move(*refused));
    const auto expires = valid_push_body(request.body);
    if (!expires) return finish(json_error(400, "The body must be the alert request."));
    // The notifier receives the pair, the caller's alert field and the client's expiry; the expiry
    // is not compared with the clock here.
    notifier_.alert(who.pair, who.alert, *expires);
    return finish(http::json_response(200, R"({"accepted":true})"));
}

// A caller replaces its own credential: the phone leaves the one derived from the pairing code,
// which whoever saw the code could use, for a fresh random one. The old one stops working at once.
Response Relay::credential(const Request& request, std::string_view path) {
    Exchange x(request, path);
    auto finish = [&](Response r) { return x.finish(std::move(r)); };
    Caller who;
    if (auto refused = open(request, "POST", x.fields, who)) return finish(std::move(*refused));
    if (auto refused = over_limit(request, kMaxCredentialBody)) return finish(std::move(*refused));
    const auto next = valid_credential_body(request.body);
    if (!next) return finish(json_error(400, "The body must be the new credential."));
    // open() accepted the header, so it holds a well-formed credential.
    const std::string old_hash = credential_hash(*bearer_credential(*request.authorization));
    // The store receives the old hash and the new one. It answers in_use with 409, and gone with
    // the same 401 as an unknown credential.
    auto replaced = store_.replace_credential(who, old_hash, credential_hash(*next));
    if (!replaced) return finish(store_failure(replaced.failure(), x.fields));
    switch (*replaced) {
        case Replaced::replaced:
            return finish(http::json_response(200, R"({"replaced":true})"));
        case Replaced::in_use:
            return finish(json_error(409, "That credential is already in use."));
        case Replaced::gone:
            break;
    }
    // This is reached only for gone: the old credential no longer matched, so the caller is
    // answered as unauthenticated.
    return finish(json_error(401, "Unauthorized."));
}

}  // namespace korvane::relay
