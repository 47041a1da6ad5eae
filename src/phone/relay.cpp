// Relay calls on libcurl. The Authorization header carries a bearer credential: nothing here
// logs headers, URLs with credentials or bodies, and curl's verbose output stays off.
#include "phone/relay.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "core/ids.hpp"

namespace korvane::phone {

namespace {

// The URL-safe base64 alphabet without the '=' pad; the credential and every JWE segment are
// checked against it, so '+', '/', '=' and whitespace are all refused.
bool base64url_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Deleter so a unique_ptr releases the easy handle with curl_easy_cleanup on every early return of
// the callers.
struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
// Deleter for the header list; the list has to stay alive until curl_easy_perform returns, because
// CURLOPT_HTTPHEADER keeps only the pointer.
struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Adds the one extra CA file to the trust store curl has already loaded (system CAs stay).
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* file) {
    // The store belongs to the SSL_CTX curl passes to this callback, so certificates added here
    // join the ones curl already loaded rather than replacing them.
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    FILE* in = std::fopen(static_cast<const char*>(file), "r");
    if (!in) return CURLE_SSL_CACERT_BADFILE;
    bool added = false;
    // Each PEM certificate in the file is read in turn until PEM_read_X509 returns null at the end
    // or at an unreadable block; `added` stays true once any one certificate is accepted, and
    // putting the add call first keeps it running for every certificate.
    while (X509* cert = PEM_read_X509(in, nullptr, nullptr, nullptr)) {
        added = X509_STORE_add_cert(store, cert) == 1 || added;
        X509_free(cert);
    }
    std::fclose(in);
    // A file that yields no usable certificate fails the handshake setup instead of quietly
    // trusting only the system store.
    return added ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// Why on_body stopped the transfer, since curl reports every early stop from the write callback as
// the same write error.
enum class Abort { none, too_large, wrong_status };

// Passed to on_body through CURLOPT_WRITEDATA; `curl` lets the callback read the status, and
// `expected_status` is 202 for a post and 200 otherwise.
struct Download {
    CURL* curl = nullptr;
    long expected_status = 200;
    std::string body;
    Abort abort = Abort::none;
};

// Streams the body in, stopping the transfer as soon as the cap would be passed or the status
// shows the answer is not the one asked for.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* d = static_cast<Download*>(user);
    const std::size_t n = size * count;
    long status = 0;
    // The status is already known when the first body byte arrives, so a mismatched answer is
    // stopped on its first chunk and no error page is buffered.
    curl_easy_getinfo(d->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != d->expected_status) {
        d->abort = Abort::wrong_status;
        return 0;
    }
    // Example: with 1,099,990 bytes held, a 20-byte chunk would reach 1,100,010, above the
    // 1,100,000 cap, so none of it is kept and returning 0 makes curl abort.
    if (d->body.size() + n > kMaxRelayReplyBytes) {
        d->abort = Abort::too_large;
        return 0;
    }
    d->body.append(data, n);
    // Returning the full count is what lets curl go on with the transfer.
    return n;
}

// One configured client: https only, no redirects, the time limits, certificate checks on.
std::unique_ptr<CURL, CurlFree> client(const RelayTarget& target, const std::string& url, RelayLimits limits) {
    // A failed curl_easy_init or any refused option both end in a null pointer, which the callers
    // report as the transport being unavailable.
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) return nullptr;
    CURL* c = curl.get();
    // The && chain stops at the first option curl refuses. Only https is allowed, so an http URL
    // is not fetched; with no redirects a 3xx answer comes back as is and then fails the status
    // check; NOSIGNAL keeps timeouts off signals; VERIFYHOST 2 requires the certificate to match
    // the host name.
    bool ok = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count())) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count())) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    // The CA callback is installed only when a file is named; it gets the path's c_str, so
    // `target` must stay alive until the transfer ends.
    if (ok && !target.extra_ca_file.empty()) {
        ok = curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, target.extra_ca_file.c_str()) == CURLE_OK;
    }
    if (!ok) return nullptr;
    return curl;
}

std::unique_ptr<curl_slist, SlistFree> headers(std::string_view credential, const char* content_type) {
    curl_slist* list = nullptr;
    // The bearer credential lives only in this string and the list built from it; none of it is
    // logged.
    std::string authorization = "Authorization: Bearer " + std::string(credential);
    list = curl_slist_append(list, authorization.c_str());
    // Each append is skipped once an earlier one has returned null, so any failure leaves the list
    // null and the caller treats that as the transport being unavailable.
    if (list) list = curl_slist_append(list, "Cache-Control: no-store");
    // A fetch passes no content type and so sends no Content-Type header.
    if (list && content_type) list = curl_slist_append(list, (std::string("Content-Type: ") + content_type).c_str());
    // An empty "Expect:" suppresses curl's 100-continue handshake, so a POST body goes out without
    // waiting for an interim answer.
    if (list) list = curl_slist_append(list, "Expect:");
    return std::unique_ptr<curl_slist, SlistFree>(list);
}

bool curl_ready() {
    // The function-local static runs curl_global_init once, on the first call, even with several
    // threads calling; a failure is remembered and every later call returns false without
    // retrying.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

}  // namespace

bool valid_relay_credential(std::string_view credential) {
    return credential.size() == 43 && std::all_of(credential.begin(), credential.end(), base64url_char);
}

// Only the length, the alphabet and the number of dots are checked: "a.b.c.d.e" passes and so does
// "....", while an empty string has no dots and fails.
bool valid_envelope(std::string_view envelope) {
    if (envelope.size() > kMaxEnvelopeBytes) return false;
    std::size_t dots = 0;
    for (char c : envelope) {
        if (c == '.')
            ++dots;
        else if (!base64url_char(c))
            return false;
    }
    return dots == 4;
}

namespace {

// The deepest a well-formed reply nests: {"messages":[{"envelope":"…"}]}. Anything deeper is
// refused before a tree is built, so no reply can drive a recursive copy or destructor deep.
constexpr int kMaxReplyDepth = 3;

// Counts opening brackets outside strings, skipping the character after a backslash so an escaped
// quote does not end the string; brackets inside strings never count.
// {"messages":[{"envelope":"x"}]} reaches depth 3 and passes, while one more level reaches 4 and
// fails. Balance is left to the parser.
bool shallow(std::string_view body) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : body) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxReplyDepth) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// Exactly one member, and it must have this name; any extra member refuses the reply.
bool only_member(const OJson& value, const char* name) {
    return value.is_object() && value.size() == 1 && value.contains(name);
}

bool expected_shape(const OJson& value, RelayCall call) {
    if (call == RelayCall::post) return only_member(value, "queued") && value["queued"] == true;
    if (!only_member(value, "messages")) return false;
    const OJson& messages = value["messages"];
    // An empty array passes, meaning nothing waits; more than 32 entries refuse the whole reply.
    if (!messages.is_array() || messages.size() > kMaxMailboxEntries) return false;
    // Every entry must be exactly {"envelope":<string>} whose text passes valid_envelope, so a
    // single bad entry rejects them all.
    return std::all_of(messages.begin(), messages.end(), [](const OJson& entry) {
        return only_member(entry, "envelope") && entry["envelope"].is_string() &&
               valid_envelope(entry["envelope"].get_ref<const std::string&>());
    });
}

}  // namespace

Result<RelayReply> parse_relay_reply(std::string_view body, RelayCall call) {
    // Cheapest checks first: size, then the nesting scan, and only then the parse and the shape
    // check.
    if (body.size() > kMaxRelayReplyBytes) return fail(FailureCode::invalid_input, "Relay response too large.");
    if (!shallow(body)) return fail(FailureCode::invalid_input, "Invalid relay response.", "nested too deep");
    // With no callback and exceptions off, malformed JSON yields a discarded value instead of
    // throwing.
    OJson value = OJson::parse(body.begin(), body.end(), nullptr, false);
    if (value.is_discarded()) return fail(FailureCode::invalid_input, "Invalid relay response.", "not JSON");
    if (!expected_shape(value, call))
        return fail(FailureCode::invalid_input, "Invalid relay response.", "not the mailbox's reply form");
    return RelayReply{std::move(value)};
}

Result<void> check_exchange(std::string_view credential, const std::optional<std::string>& envelope) {
    if (!valid_relay_credential(credential)) return fail(FailureCode::invalid_input, "Invalid relay credential.");
    // No envelope means a fetch, and then only the credential is checked.
    if (envelope && !valid_envelope(*envelope)) return fail(FailureCode::invalid_input, "Invalid encrypted message.");
    return ok();
}

Result<void> check_notify(std::string_view credential, std::string_view request_id) {
    // Both faults give the same sentence, so the answer does not say which input was wrong.
    if (!valid_relay_credential(credential) || !parse_uuid(request_id))
        return fail(FailureCode::invalid_input, "Invalid notification request.");
    return ok();
}

Result<RelayReply> remote_exchange(const RelayTarget& target, std::string_view credential,
                                   const std::optional<std::string>& envelope, RelayLimits limits) {
    // Inputs are checked before curl is touched, so a malformed credential never reaches a header.
    KORVANE_TRY(check_exchange(credential, envelope));

    // A failed global init and a client that could not be configured both leave `curl` null.
    auto curl = curl_ready() ? client(target, target.origin + kRelayPath, limits) : nullptr;
    auto list = headers(credential, envelope ? "application/jose" : nullptr);
    if (!curl || !list) return fail(FailureCode::unavailable, "Transport unavailable.");
    CURL* c = curl.get();
    Download download{c, envelope ? 202L : 200L, {}, Abort::none};
    bool configured =
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get()) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &download) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxRelayReplyBytes)) == CURLE_OK;
    if (configured && envelope) {
        configured =
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, envelope->c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope->size())) == CURLE_OK;
    }
    if (!configured) return fail(FailureCode::unavailable, "Transport unavailable.");

    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // The status check comes first, so a post answered 200 instead of 202, or a 404 that on_body
    // stopped, reports the status and not the write error it caused.
    if (download.abort == Abort::wrong_status || (rc == CURLE_OK && status != download.expected_status))
        return fail(FailureCode::network, "Relay exchange unconfirmed.", "status " + std::to_string(status));
    // Either cap can fire: on_body's running count or curl's declared-length check.
    if (download.abort == Abort::too_large || rc == CURLE_FILESIZE_EXCEEDED)
        return fail(FailureCode::invalid_input, "Relay response too large.");
    // Anything else, such as a timeout or a TLS failure, leaves the exchange unconfirmed.
    if (rc != CURLE_OK) return fail(FailureCode::network, "Relay exchange unconfirmed.", curl_easy_strerror(rc));

    // The streamed body is still checked in full, since streaming under the cap says nothing about
    // its form.
    return parse_relay_reply(download.body, envelope ? RelayCall::post : RelayCall::fetch);
}

Result<void> remote_notify(const RelayTarget& target, std::string_view credential, std::string_view request_id,
                           std::int64_t expires_at, RelayLimits limits) {
    KORVANE_TRY(check_notify(credential, request_id));
    // The alert body is {"expiresAt":…,"operation":"notify","requestId":…}, built only after the
    // inputs passed check_notify.
    OJson body = OJson::object();
    body["expiresAt"] = expires_at;
    body["operation"] = "notify";
    body["requestId"] = std::string(request_id);
    const std::string text = dump(body);

    auto curl = curl_ready() ? client(target, target.origin + kPushPath, limits) : nullptr;
    auto list = headers(credential, "application/json");
    if (!curl || !list) return fail(FailureCode::unavailable, "Notification unavailable.");
    CURL* c = curl.get();
    // The alert is answered 200; a body larger than the cap only stops the download early.
    Download download{c, 200L, {}, Abort::none};
    bool configured =
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get()) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, text.c_str()) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size())) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &download) == CURLE_OK;
    if (!configured) return fail(FailureCode::unavailable, "Notification unavailable.");
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // The alert's answer body is not needed: a large one only ends the transfer early.
    if (status != 200 || download.abort == Abort::wrong_status || (rc != CURLE_OK && download.abort == Abort::none))
        return fail(FailureCode::network, "Notification unavailable.", curl_easy_strerror(rc));
    return ok();
}

}  // namespace korvane::phone
