// The loopback service's request guard and routes as plain functions over plain request and
// response values, so that they run and are tested without sockets. The socket side (server.cpp)
// only parses HTTP, calls these in order and writes what they answer.
// Any thread: HttpState's members are atomics or locked; store calls take the store lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "broker/model.hpp"
#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "http/service.hpp"
#include "store/store.hpp"

namespace korvane::broker {

inline constexpr int kMaxConcurrentRequests = 32;
inline constexpr std::size_t kRateLimit = 600;
inline constexpr std::chrono::seconds kRateWindow{60};
inline constexpr std::size_t kMaxBodyBytes = 8192;
inline constexpr std::chrono::seconds kRequestBudget{5};

// A counting semaphore that never waits: try_acquire either takes a permit or fails at once.
class Permits {
public:
    explicit Permits(int count) : available_(count) {}

    // Returns the permit to the pool when destroyed.
    class Permit {
    public:
        Permit() = default;
        explicit Permit(Permits* owner) : owner_(owner) {}
        Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        ~Permit() { release(); }
        void release() {
            if (owner_) owner_->available_.fetch_add(1);
            owner_ = nullptr;
        }
        explicit operator bool() const { return owner_ != nullptr; }

    private:
        Permits* owner_ = nullptr;
    };

    std::optional<Permit> try_acquire();
    int available() const { return available_.load(); }

private:
    std::atomic<int> available_;
};

// The state shared by the guard and every handler of one service instance.
struct HttpState {
    HttpState(SharedStore shared, std::string bound, std::shared_ptr<std::atomic<bool>> running)
        : address(std::move(bound)), active(std::move(running)), store(std::move(shared)) {}

    const std::string address;                        // "127.0.0.1:PORT", compared byte for byte with Host
    const std::shared_ptr<std::atomic<bool>> active;  // false once the service was stopped
    const SharedStore store;
    Permits permits{kMaxConcurrentRequests};
    Guarded<std::deque<std::chrono::steady_clock::time_point>> arrivals;  // accepted arrival times
    std::int64_t (*clock)() = &now_ms;  // wall-clock milliseconds, read under the store lock
};

using HttpRequest = http::Request;
using HttpResponse = http::Response;
using http::add_safety_headers;
using http::bearer_token;
using http::error;

// The header fields the guard reads (absent when the request has no such field).
struct RequestHead {
    std::optional<std::string> origin;
    std::optional<std::string> host;
    std::optional<std::string> authorization;
};

// A request admitted by the guard: its integration and the permit it holds until answered.
struct Admission {
    IntegrationClient client;
    Permits::Permit permit;
};

// Guard steps before the body is read: origin, authority, concurrency, rate window, token.
// Either an admission or the refusal to send (safety headers not yet added).
std::variant<Admission, HttpResponse> guard_head(
    HttpState& state, const RequestHead& head,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Reads a submission body as the service does: the input, or the body reader's plain-text
// rejection (400 for text that is not JSON, 422 for JSON that is not a PermissionInput, including
// an object that names a member twice).
std::variant<PermissionInput, HttpResponse> read_permission_input(std::string_view body);

// The HTTP status a route answers an operation's failure with, by the failure's code alone: 400
// for a submission that cannot be accepted, 404 for an unknown request, 409 for a grant that
// cannot be consumed, 503 while the database cannot answer (busy also carries "Retry-After"),
// 500 when asking again cannot help.
int status_for(FailureCode code);

// The three routes and the fallback for an authenticated integration. The time each store
// operation works with is read once the store lock is held, so waiting for the lock never makes
// a request look younger than it is.
HttpResponse route(HttpState& state, const IntegrationClient& client, const HttpRequest& request);

// The loopback service as the shared connection machine sees it: the guard on the header, the
// routes, the two headers on every answer and the 408 without them.
std::shared_ptr<http::Service> http_service(std::shared_ptr<HttpState> state);

}  // namespace korvane::broker
