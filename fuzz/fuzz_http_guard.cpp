// Fuzzes the loopback service's request path without sockets: HTTP parsing, the guard, the body
// limit, the routes and the body reader, over a real database. The first byte picks how much of a
// well-formed request is kept, so that the fuzzer reaches past the authority and token checks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "broker/broker.hpp"
#include "broker/lifecycle.hpp"
#include "core/ids.hpp"

using namespace korvane;
using namespace korvane::broker;

namespace {

constexpr std::string_view kAddress = "127.0.0.1:4711";

struct World {
    SharedStore store;
    std::string token;
    std::uint64_t runs = 0;
};

World& world() {
    static World* w = [] {
        auto* w = new World;
        static const auto dir = std::filesystem::temp_directory_path() / ("korvane-fuzz-" + new_uuid());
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    World& w = world();
    if (++w.runs % 200 == 0) {
        // Keep room under the request caps so that submissions stay reachable.
        auto store = w.store->lock();
        (void)(*store)->exec("DELETE FROM permission_requests");
    }
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string raw;
    switch (data[0] % 4) {
        case 0:  // raw bytes
            raw = std::string(rest);
            break;
        case 1:  // a submission with a fuzzed body
            raw = head("POST /v1/requests", "", rest.size()) + std::string(rest);
            break;
        case 2: {  // a fuzzed request line, target or method, authenticated
            raw = head(rest.substr(0, rest.find('\n')), "", 0);
            break;
        }
        default: {  // fuzzed extra header lines before a small body
            const std::string body =
                R"({"requestId":"6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5b","kind":"read_file","resource":"/a","fileCount":1})";
            raw = head("POST /v1/requests", rest, body.size()) + body;
            break;
        }
    }

    auto active = std::make_shared<std::atomic<bool>>(true);
    HttpState state(w.store, std::string(kAddress), active);
    auto answer = answer_raw_request(state, raw);
    if (!answer) return 0;
    switch (answer->status) {
        case 200:
        case 400:
        case 401:
        case 403:
        case 404:
        case 405:
        case 409:
        case 413:
        case 415:
        case 422:
        case 429:
        case 503:
            break;
        default:
            check(false);
    }
    check(state.permits.available() == kMaxConcurrentRequests);
    if (answer->status != 400 || !answer->body.empty()) {
        bool cache = false, sniff = false;
        for (const auto& [name, value] : answer->headers) {
            cache |= name == "Cache-Control" && value == "no-store";
            sniff |= name == "X-Content-Type-Options" && value == "nosniff";
        }
        check(cache && sniff);
    }
    return 0;
}
