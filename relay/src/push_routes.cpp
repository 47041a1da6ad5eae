// The phone's Web Push subscription route. Only the phone's credential may use it (the computer
// triggers alerts, the phone chooses whether to get them). The endpoint is checked before it is
// kept; neither the endpoint nor its keys are ever logged.
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "log.hpp"
#include "push_endpoint.hpp"
#include "routes.hpp"

namespace korvane::relay {

namespace {

// Bounds how long a subscribe request waits for the endpoint's name lookup.
constexpr std::chrono::milliseconds kResolveLimit{2000};

// Gives the member's base64url-decoded bytes only when it is a string decoding to exactly `size`
// bytes; a missing member, a non-string, bad encoding or a wrong length gives nullopt.
std::optional<std::string> decoded(const Json& object, const char* member, std::size_t size) {
    const auto it = object.find(member);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    auto bytes = base64url_decode(it->get<std::string>());
    if (!bytes || bytes->size() != size) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// A PushSubscription's JSON form: `endpoint`, `keys` {`p256dh`, `auth`} and an optional
// `expirationTime`; nothing else.
std::optional<Subscription> read_subscription(std::string_view body) {
    const auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& j = *parsed;
    for (const auto& [key, value] : j.items())
        if (key != "endpoint" && key != "keys" && key != "expirationTime") return std::nullopt;
    // expirationTime must be null or a number when present, and is otherwise not read.
    if (auto e = j.find("expirationTime"); e != j.end() && !e->is_null() && !e->is_number()) return std::nullopt;
    const auto endpoint = j.find("endpoint");
    const auto keys = j.find("keys");
    if (endpoint == j.end() || !endpoint->is_string() || keys == j.end() || !keys->is_object()) return std::nullopt;
    for (const auto& [key, value] : keys->items())
        if (key != "p256dh" && key != "auth") return std::nullopt;
    // The lengths are fixed: 65 bytes for p256dh, which must also pass is_p256_point, and 16 for
    // auth.
    auto p256dh = decoded(*keys, "p256dh", 65);
    auto auth = decoded(*keys, "auth", 16);
    if (!p256dh || !auth || !is_p256_point(*p256dh)) return std::nullopt;
    return Subscription{endpoint->get<std::string>(), SubscriptionKeys{std::move(*p256dh), std::move(*auth)}};
}

}  // namespace

// The store is kept by address, so it must outlive its use here; while push_store_ is null every
// subscription request answers as if push were off.
void Relay::enable_push(PushStore& store, std::string public_key, std::string test_origin) {
    push_store_ = &store;
    push_key_ = std::move(public_key);
    push_test_origin_ = std::move(test_origin);
}

// Does nothing without push; a store failure is logged rather than returned, and a purge that
// removed nothing logs nothing.
void Relay::purge_subscriptions() {
    if (!push_store_) return;
    auto purged = push_store_->purge_revoked();
    if (!purged)
        log_event(Level::error, "purge_failed", {{"cause", purged.failure().cause}});
    else if (*purged > 0)
        log_event(Level::info, "purged", {{"subscriptions", *purged}});
}

Response Relay::subscription(const Request& request, std::string_view path) {
    Exchange x(request, path);
    auto finish = [&](Response r) { return x.finish(std::move(r)); };
    auto& fields = x.fields;
    Caller who;
    // A returned response ends the request here; otherwise `who` identifies the caller.
    if (auto refused = open(request, "GET, PUT, DELETE", fields, who)) return finish(std::move(*refused));
    const bool get = request.method == "GET", del = request.method == "DELETE";
    if (who.side != Side::phone) return finish(json_error(403, "Only the phone may choose its alerts."));

    // Without a push store GET still succeeds and reports push as disabled, while PUT and DELETE
    // get 409.
    if (!push_store_) {
        if (get) return finish(http::json_response(200, R"({"enabled":false,"subscribed":false})"));
        return finish(json_error(409, "Web Push is not enabled on this relay."));
    }
    if (get) {
        auto found = push_store_->find(who.pair);
        if (!found) {
            fields["cause"] = found.failure().cause;
            return finish(json_error(503, "The relay is unavailable."));
        }
        // `subscribed` follows find, which hides the subscription of a revoked pair.
        OJson body = {{"enabled", true}, {"publicKey", push_key_}, {"subscribed", found->has_value()}};
        return finish(http::json_response(200, dump(body)));
    }
    if (del) {
        auto removed = push_store_->remove(who.pair);
        if (!removed) {
            fields["cause"] = removed.failure().cause;
            return finish(json_error(503, "The relay is unavailable."));
        }
        // DELETE answers the same whether or not a subscription existed.
        return finish(http::json_response(200, R"({"subscribed":false})"));
    }

    // The body size is checked before any parsing.
    if (auto refused = over_limit(request, kMaxSubscriptionBody)) return finish(std::move(*refused));
    auto sub = read_subscription(request.body);
    if (!sub) return finish(json_error(400, "The body must be a push subscription."));
    // The endpoint passes two checks, its form here and its resolved addresses next, and is stored
    // only after both.
    auto endpoint = parse_push_endpoint(sub->endpoint, push_test_origin_);
    if (!endpoint) {
        fields["reason"] = endpoint.failure().cause;
        return finish(json_error(400, endpoint.error()));
    }
    // Only the host is logged, never the full endpoint.
    fields["service"] = endpoint->host;
    auto address = resolve_public(*endpoint, push_test_origin_, kResolveLimit);
    if (!address) {
        fields["reason"] = address.failure().cause;
        // A refused address is the client's error (400); a lookup failure or timeout is the
        // relay's (503).
        return finish(json_error(address.code() == FailureCode::rejected ? 400 : 503, address.error()));
    }
    // put replaces any earlier subscription of the same pair.
    auto kept = push_store_->put(who.pair, *sub, now_ms());
    if (!kept) {
        fields["cause"] = kept.failure().cause;
        return finish(json_error(503, "The relay is unavailable."));
    }
    return finish(http::json_response(200, R"({"subscribed":true})"));
}

}  // namespace korvane::relay
