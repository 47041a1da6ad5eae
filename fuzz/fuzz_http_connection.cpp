// Fuzzes the connection machine that serves both HTTP servers, the broker's loopback service and
// the relay: framing, the guard, the body limit, the routes and the body reader, over real
// databases, with the bytes arriving in pieces as a socket would deliver them. The first byte
// picks the server and how much of a well-formed request is kept, so that the fuzzer reaches past
// the authority and token checks; the second picks the size of the pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "broker/lifecycle.hpp"
#include "broker/routes.hpp"
#include "core/ids.hpp"
#include "credentials.hpp"
#include "http/connection.hpp"
#include "http_service.hpp"
#include "store.hpp"

using namespace korvane;
using namespace korvane::broker;

namespace {

constexpr std::string_view kAddress = "127.0.0.1:4711";

struct World {
    SharedStore store;
    std::string token;
    std::uint64_t runs = 0;
    std::unique_ptr<relay::MailStore> mail;
    relay::Settings settings;
    std::unique_ptr<relay::Notifier> notifier;
    std::unique_ptr<relay::Relay> relay;
    std::string credential;
};

World& world() {
    static World* w = [] {
        auto* w = new World;
        static const auto dir = std::filesystem::temp_directory_path() / ("korvane-fuzz-" + *new_uuid());
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        });
        std::filesystem::create_directories(dir);
        auto opened = Store::open(dir / "protection.db");
        if (!opened) __builtin_trap();
        (void)opened->exec("PRAGMA synchronous=OFF");
        w->store = std::make_shared<Guarded<Store>>(std::move(*opened));
        auto e = enroll(**w->store->lock(), "Fuzz");
        if (!e) __builtin_trap();
        w->token = e->token;
        auto mail = relay::open_sqlite_store(dir / "relay.db");
        if (!mail) __builtin_trap();
        w->mail = std::move(*mail);
        w->credential = *relay::new_credential();
        if (!w->mail->add_pair(relay::NewPair{*new_uuid(),
                                              relay::credential_hash(w->credential),
                                              relay::credential_hash(*relay::new_credential()),
                                              {},
                                              1}))
            __builtin_trap();
        w->settings.rate = 1000000;
        w->settings.mailbox_cap = 8;
        w->notifier = std::make_unique<relay::Notifier>();
        w->relay = std::make_unique<relay::Relay>(*w->mail, w->settings, *w->notifier);
        return w;
    }();
    return *w;
}

void check(bool condition) {
    if (!condition) __builtin_trap();
}

std::string head(std::string_view method_and_target, std::string_view extra, std::size_t body) {
    std::string r(method_and_target);
    r += " HTTP/1.1\r\nHost: " + std::string(kAddress) + "\r\nAuthorization: Bearer " + world().token +
         "\r\nContent-Type: application/json\r\n";
    r += extra;
    r += "Content-Length: " + std::to_string(body) + "\r\n\r\n";
    return r;
}

// A relay request: its mailbox, authenticated, with `extra` header lines.
std::string relay_head(std::string_view method_and_target, std::string_view extra, std::size_t body) {
    std::string r(method_and_target);
    r += " HTTP/1.1\r\nHost: relay.example.org\r\nAuthorization: Bearer " + world().credential +
         "\r\nContent-Type: application/jose\r\n";
    r += extra;
    r += "Content-Length: " + std::to_string(body) + "\r\n\r\n";
    return r;
}

// Feeds `raw` to one connection of `service` in pieces; every answer must pass `verify`.
template <class Check>
void feed(std::shared_ptr<http::Service> service, std::string_view raw, std::size_t piece, Check verify) {
    http::HttpConnection connection(std::move(service), "127.0.0.1");
    const std::size_t cap = connection.service().limits().max_buffered();
    std::string_view left = raw;
    bool closed = false;
    while (!left.empty() && !closed) {
        auto out = connection.receive(left.substr(0, piece));
        left.remove_prefix(std::min(piece, left.size()));
        for (;;) {
            verify(out.bytes);
            closed = out.close;
            if (closed || !connection.buffered() || out.bytes.empty()) break;
            out = connection.receive({});
        }
        check(connection.buffered_bytes() <= cap + piece);
    }
    if (!closed) verify(connection.end_of_input().bytes);
    if (!closed) verify(connection.expire().bytes);
}

// Every answer is a whole HTTP/1.1 response with one of the statuses its service gives.
void check_whole_answer(std::string_view wire, std::initializer_list<int> statuses) {
    while (wire.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) wire.remove_prefix(25);
    if (wire.empty()) return;
    check(wire.starts_with("HTTP/1.1 ") || wire.starts_with("HTTP/1.0 "));
    const auto status = static_cast<int>(std::strtol(std::string(wire.substr(9, 3)).c_str(), nullptr, 10));
    check(std::find(statuses.begin(), statuses.end(), status) != statuses.end());
    if (status != 408) check(wire.find("\r\nCache-Control: no-store\r\n") != std::string_view::npos);
}

void check_relay_answer(std::string_view wire) { check_whole_answer(wire, {200, 202, 400, 401, 404, 405, 413, 429}); }

void check_answer(std::string_view wire) {
    check_whole_answer(wire, {200, 400, 401, 403, 404, 405, 408, 409, 413, 415, 422, 429, 503});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    World& w = world();
    if (++w.runs % 200 == 0) {
        // Keep room under the request caps so that submissions stay reachable.
        auto store = w.store->lock();
        (void)(*store)->exec("DELETE FROM permission_requests");
    }
    const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::size_t piece = 1 + data[1] * 64u;
    if (data[0] & 4) {  // the relay
        std::string raw;
        switch (data[0] % 4) {
            case 0:
                raw = std::string(rest);
                break;
            case 1:
                raw = relay_head("POST /functions/v1/approval-relay", "", rest.size()) + std::string(rest);
                break;
            case 2:
                raw = relay_head(rest.substr(0, rest.find('\n')), "", 0);
                break;
            default:
                raw = relay_head("POST /functions/v1/approval-relay", rest, 17) + "eyJ9.a.b.c.tagtag";
                break;
        }
        if (w.runs % 200 == 0) (void)w.mail->purge_expired(std::numeric_limits<std::int64_t>::max());
        feed(std::make_shared<relay::RelayService>(*w.relay, w.settings, true), raw, piece, check_relay_answer);
        return 0;
    }
    std::string raw;
    switch (data[0] % 4) {
        case 0:  // raw bytes
            raw = std::string(rest);
            break;
        case 1:  // a submission with a fuzzed body
            raw = head("POST /v1/requests", "", rest.size()) + std::string(rest);
            break;
        case 2:  // a fuzzed request line, target or method, authenticated
            raw = head(rest.substr(0, rest.find('\n')), "", 0);
            break;
        default: {  // fuzzed extra header lines before a small body
            const std::string body =
                R"({"requestId":"6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5b","kind":"read_file","resource":"/a","fileCount":1})";
            raw = head("POST /v1/requests", rest, body.size()) + body;
            break;
        }
    }
    auto state = std::make_shared<HttpState>(w.store, std::string(kAddress), std::make_shared<std::atomic<bool>>(true));
    feed(http_service(state), raw, piece, check_answer);
    check(state->permits.available() == kMaxConcurrentRequests);
    return 0;
}
