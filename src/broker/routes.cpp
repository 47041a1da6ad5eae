// Guard steps and routes of the loopback service over plain values. Handlers take the store lock
// for their whole store call and check the service's active flag under it.
#include "broker/routes.hpp"

#include <cstdio>

#include "broker/lifecycle.hpp"
#include "core/utf8.hpp"

namespace korvane::broker {

namespace {

constexpr std::string_view kForeign = "Browser origins and nonlocal authorities are not accepted.";
constexpr std::string_view kBusy = "Local service is busy.";
constexpr std::string_view kRateLimited = "Local request rate limit reached.";
constexpr std::string_view kRateUnavailable = "Rate limiter unavailable.";
constexpr std::string_view kStorageUnavailable = "Local storage unavailable.";
constexpr std::string_view kBadToken = "Invalid or revoked integration token.";
constexpr std::string_view kUnknownEndpoint = "Unknown endpoint.";
constexpr std::string_view kStopped = "Integration service is stopped.";
constexpr std::string_view kNotJson = "Expected request with `Content-Type: application/json`";
constexpr std::string_view kSyntaxPrefix = "Failed to parse the request body as JSON: ";
constexpr std::string_view kDataPrefix = "Failed to deserialize the JSON body into the target type: ";

HttpResponse plain(int status, std::string text) {
    return http::response(status, "text/plain; charset=utf-8", std::move(text));
}

HttpResponse method_not_allowed(std::string allow) {
    HttpResponse r;
    r.status = 405;
    r.headers.emplace_back("Allow", std::move(allow));
    return r;
}

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// application/json, or any application/*+json, parameters allowed.
bool declares_json(const std::optional<std::string>& content_type) {
    if (!content_type) return false;
    // Only the part before the first ';' is the media type, trimmed of spaces and tabs and
    // lower-cased. For example, "Application/Problem+JSON; charset=utf-8" gives subtype
    // "problem+json", which is accepted. The size check refuses the bare subtype "+json".
    std::string mime = ascii_lower(trim_ows(std::string_view(*content_type).substr(0, content_type->find(';'))));
    const auto slash = mime.find('/');
    if (slash == std::string::npos || mime.substr(0, slash) != "application") return false;
    const std::string subtype = mime.substr(slash + 1);
    return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

// Returns -1 for any character that is not a hex digit, and percent_decode uses that to keep a
// malformed escape as written.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decodes a path segment; a malformed escape is kept as written.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two characters after the '%'. So "%4" at the end of the text, or "%zz",
        // is copied byte by byte. "%41" becomes 'A' and skips the two digits it used.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// An operation's failure as the integration hears it: the status its code maps to and the
// operation's own sentence; the cause goes to the log only.
HttpResponse refusal(const Failure& failure) {
    // Only failures that map to 5xx write their cause to stderr. The integration hears only the
    // failure's message. Busy adds "Retry-After: 1", because asking again shortly can succeed.
    const int code = status_for(failure.code);
    if (code >= 500 && !failure.cause.empty())
        std::fprintf(stderr, "Korvane integration service: storage failed: %s\n", failure.cause.c_str());
    HttpResponse answer = error(code, failure.message);
    if (failure.code == FailureCode::busy) answer.headers.emplace_back("Retry-After", "1");
    return answer;
}

// Lock, then the active check: a stopped service does no store work. The clock is read only
// once the lock is held.
template <class F>
HttpResponse with_store(HttpState& state, F&& work) {
    // A guard that fails to lock gives 503. Reading the clock only after the active check, inside
    // work, means time spent waiting for the lock counts against the request's age.
    auto guard = state.store->lock();
    if (!guard) return error(503, kStorageUnavailable);
    if (!state.active->load(std::memory_order_acquire)) return error(503, kStopped);
    return work(**guard, state.clock());
}

HttpResponse submit(HttpState& state, const IntegrationClient& client, const HttpRequest& request) {
    // The Content-Type is checked before the body is parsed, so a non-JSON declaration gets 415
    // whatever the body holds.
    if (!declares_json(request.content_type)) return plain(415, std::string(kNotJson));
    auto read = read_permission_input(request.body);
    if (auto* rejection = std::get_if<HttpResponse>(&read)) return std::move(*rejection);
    const auto& input = std::get<PermissionInput>(read);
    return with_store(state, [&](Store& store, std::int64_t now) {
        auto stored = submit_permission(store, client, input, now);
        if (!stored) return refusal(stored.failure());
        return http::json_response(200, request_json(*stored));
    });
}

HttpResponse status(HttpState& state, const IntegrationClient& client, const std::string& id) {
    return with_store(state, [&](Store& store, std::int64_t now) {
        auto found = permission_for(store, id, client.id, now);
        if (!found) return refusal(found.failure());
        return http::json_response(200, request_json(*found));
    });
}

HttpResponse consume(HttpState& state, const IntegrationClient& client, const std::string& id) {
    return with_store(state, [&](Store& store, std::int64_t now) {
        auto consumed = consume_permission(store, id, client.id, now);
        if (!consumed) return refusal(consumed.failure());
        // {"permitted":true,"request":…} as the compact writer lays it out.
        return http::json_response(200, R"({"permitted":true,"request":)" + request_json(*consumed) + "}");
    });
}

}  // namespace

// The switch names every FailureCode without a default. The five codes grouped under corrupt fall
// through the break to the final 500.
int status_for(FailureCode code) {
    switch (code) {
        case FailureCode::invalid_input:
            return 400;
        case FailureCode::rejected:
            return 401;
        case FailureCode::not_found:
            return 404;
        case FailureCode::conflict:
            return 409;
        // The database cannot answer now (locked by another connection, out of space, unwritable):
        // asking again later can work, and nothing was granted or consumed.
        case FailureCode::busy:
        case FailureCode::full:
        case FailureCode::storage:
        case FailureCode::unavailable:
        case FailureCode::timeout:
            return 503;
        // Asking again cannot help: a damaged file, a broken constraint, a fault of ours.
        case FailureCode::corrupt:
        case FailureCode::constraint:
        case FailureCode::newer_version:
        case FailureCode::network:
        case FailureCode::unspecified:
            break;
    }
    return 500;
}

std::variant<PermissionInput, HttpResponse> read_permission_input(std::string_view body) {
    std::string duplicate;
    // Syntax errors give 400. A duplicate member gives 422 even when the object would otherwise be
    // a valid PermissionInput, because it is checked before from_json runs.
    auto parsed = json_detail::parse_reporting_duplicates(body, duplicate);
    if (!parsed) return plain(400, std::string(kSyntaxPrefix) + parsed.error());
    if (!duplicate.empty()) return plain(422, std::string(kDataPrefix) + "duplicate member \"" + duplicate + "\".");
    auto input = PermissionInput::from_json(*parsed);
    if (!input) return plain(422, std::string(kDataPrefix) + input.error());
    return std::move(*input);
}

std::optional<Permits::Permit> Permits::try_acquire() {
    // On a failed exchange, compare_exchange_weak reloads current, so the loop retries with the
    // fresh count. A spurious failure just retries. Once the count reaches 0, the function returns
    // nullopt without waiting.
    int current = available_.load();
    while (current > 0)
        if (available_.compare_exchange_weak(current, current - 1)) return Permit(this);
    return std::nullopt;
}

std::variant<Admission, HttpResponse> guard_head(HttpState& state, const RequestHead& head,
                                                 std::chrono::steady_clock::time_point now) {
    if (head.origin) return error(403, kForeign);
    if (!head.host || *head.host != state.address) return error(403, kForeign);

    // The permit is taken before the rate check. A request refused later in this function drops
    // its permit on return, and the permit goes back to the pool.
    auto permit = state.permits.try_acquire();
    if (!permit) return error(429, kBusy);

    {
        // The arrivals lock lives only for this block, so it is released before the store lock is
        // taken. It is never held together with the store lock.
        auto arrivals = state.arrivals.lock();
        if (!arrivals) return error(503, kRateUnavailable);
        auto& window = **arrivals;
        while (!window.empty() && now - window.front() >= kRateWindow) window.pop_front();
        if (window.size() >= kRateLimit) return error(429, kRateLimited);
        window.push_back(now);
    }

    const std::string token = bearer_token(head.authorization);
    auto guard = state.store->lock();
    if (!guard) return error(503, kStorageUnavailable);
    // The token is looked up under the store lock. The permit then moves into the Admission, and
    // it stays held until that admission is destroyed.
    auto client = authenticate(**guard, token);
    if (!client) return error(401, kBadToken);
    return Admission{std::move(*client), std::move(*permit)};
}

HttpResponse route(HttpState& state, const IntegrationClient& client, const HttpRequest& request) {
    std::string_view path = request.target;
    // An absolute-form target ("http://host/path") routes by its path like the origin form.
    for (std::string_view scheme : {"http://", "https://"}) {
        if (path.size() > scheme.size() && ascii_lower(path.substr(0, scheme.size())) == scheme) {
            const auto slash = path.find('/', scheme.size());
            path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
            break;
        }
    }
    // The query is dropped before matching, so "/v1/requests?x=1" is the collection.
    path = path.substr(0, path.find('?'));
    constexpr std::string_view collection = "/v1/requests";
    const bool head = request.method == "HEAD";
    const bool get = request.method == "GET" || head;
    const bool post = request.method == "POST";

    if (path == collection) return post ? submit(state, client, request) : method_not_allowed("POST");
    // This check refuses "/v1/requestsX" and "/v1/requests/", which has nothing after the slash.
    if (!path.starts_with(collection) || path.size() <= collection.size() + 1 || path[collection.size()] != '/')
        return error(404, kUnknownEndpoint);

    std::string_view rest = path.substr(collection.size() + 1);
    const auto slash = rest.find('/');
    const std::string_view raw_id = rest.substr(0, slash);
    // For "/v1/requests/abc/consume", rest is "abc/consume", raw_id is "abc" and consume_path is
    // true. "abc/" or "abc/other" gets 404.
    const bool consume_path = slash != std::string_view::npos && rest.substr(slash) == "/consume";
    if (raw_id.empty() || (slash != std::string_view::npos && !consume_path)) return error(404, kUnknownEndpoint);
    // A known path with the wrong method gets 405 with the Allow header naming the accepted
    // methods, before any store work.
    if (consume_path ? !post : !get) return method_not_allowed(consume_path ? "POST" : "GET,HEAD");

    // Decoding happens after the path is split, so an encoded "%2F" stays inside the id instead of
    // starting a new segment.
    const std::string id = percent_decode(raw_id);
    if (!is_utf8(id)) return plain(400, "Invalid URL: a path segment is not valid UTF-8.");
    if (consume_path) return consume(state, client, id);
    HttpResponse answer = status(state, client, id);
    // HEAD runs the full status lookup and keeps its status and headers, but sends no body.
    if (head) answer.body.clear();
    return answer;
}

namespace {

constexpr std::string_view kTimedOut = "Request timed out; no permission granted.";
constexpr std::string_view kTooLarge = "Request exceeds 8 KiB.";
constexpr std::string_view kInternal = "The request could not be handled; no permission granted.";

// The ticket carries the admission, and with it the permit, from admit to handle. handle casts
// back to this type.
struct Admitted final : http::Ticket {
    explicit Admitted(Admission a) : admission(std::move(a)) {}
    Admission admission;
};

class LoopbackService final : public http::Service {
public:
    explicit LoopbackService(std::shared_ptr<HttpState> state) : state_(std::move(state)) {
        // The header allowance is 8192 bytes and the body allowance is 8192 bytes. The first byte
        // must come within one second, and the whole request has five seconds.
        limits_.header_bytes = 8192;
        limits_.body_bytes = kMaxBodyBytes;
        limits_.first_byte = std::chrono::seconds(1);
        limits_.request = kRequestBudget;
    }
    const http::Limits& limits() const override { return limits_; }
    std::variant<std::unique_ptr<http::Ticket>, HttpResponse> admit(const http::Head& head) override {
        auto admitted = guard_head(*state_, RequestHead{head.origin, head.host, head.authorization});
        if (auto* refusal = std::get_if<HttpResponse>(&admitted)) return std::move(*refusal);
        return std::make_unique<Admitted>(std::move(std::get<Admission>(admitted)));
    }
    HttpResponse handle(http::Ticket& ticket, const HttpRequest& request) override {
        // The static_cast holds only for tickets made by admit above.
        return route(*state_, static_cast<Admitted&>(ticket).admission.client, request);
    }
    void finish(HttpResponse& response) const override { add_safety_headers(response); }
    // The answer for unparseable HTTP has a status and nothing else: no body and no content type.
    HttpResponse malformed() const override {
        HttpResponse r;
        r.status = 400;
        return r;
    }
    HttpResponse too_large() const override { return error(413, kTooLarge); }
    HttpResponse internal() const override { return error(500, kInternal); }
    // This one answer carries only the error.
    std::optional<HttpResponse> timed_out() const override { return error(408, kTimedOut); }

private:
    std::shared_ptr<HttpState> state_;
    http::Limits limits_;
};

}  // namespace

// Each call makes its own service over the given shared state. Several services built on one
// HttpState share its permits, rate window and store.
std::shared_ptr<http::Service> http_service(std::shared_ptr<HttpState> state) {
    return std::make_shared<LoopbackService>(std::move(state));
}

}  // namespace korvane::broker
