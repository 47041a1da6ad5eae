// Phone alerts behind approval-push. A pair's alert goes to its operator-chosen webhook (a fixed
// short text by plain POST) and, when push is enabled, to its phone's Web Push subscription.
// Deliveries run on a small pool of threads: at most one delivery per pair at a time and at most
// one more waiting (later alerts for the pair merge into it), so one pair's slow service never
// holds up another pair's alert. Push answers 429 and 5xx are retried until the request
// expires; an alert whose request has expired is dropped. Stopping drops what waits (logged) and
// aborts deliveries in flight. alert() may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "push_store.hpp"
#include "store.hpp"
#include "webpush.hpp"

namespace korvane::relay {

// The only text an alert carries: never anything of the request itself.
inline constexpr std::string_view kAlertText = "A permission request is waiting for your decision.";
// What a push message holds, encrypted: only that a request waits. The phone shows the fixed text.
inline constexpr std::string_view kPushPayload = R"({"type":"request"})";
// One topic for every alert: a push service keeps only the latest undelivered one per phone.
inline constexpr std::string_view kPushTopic = "korvane-request";

struct PushOptions {
    PushStore* store = nullptr;  // null: Web Push is off
    VapidKey vapid;
    std::string subject;      // the VAPID "sub" contact
    std::string test_origin;  // test only: the one loopback push service allowed
    std::string test_ca;      // test only: the CA that push service's certificate chains to
};

class Notifier {
public:
    static constexpr std::size_t kWorkers = 4;
    static constexpr std::size_t kMaxWaiting = 1024;  // pairs with an alert waiting, at most

    explicit Notifier(std::optional<PushOptions> push = std::nullopt);
    ~Notifier();  // stop()
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Hands one alert for the pair's request (which expires at `expires_ms`) to the pool; returns at once.
    void alert(const std::string& pair, const AlertTarget& target, std::int64_t expires_ms);
    // Drops what waits, aborts deliveries in flight and joins the pool. Idempotent.
    void stop();
    bool push_enabled() const { return push_.has_value(); }

private:
    struct Job {
        std::string pair;
        std::string webhook;  // empty: none (or already delivered)
        bool push = false;
        std::int64_t expires_ms = 0;
        int attempt = 0;
    };
    struct Slot {
        bool busy = false;
        std::optional<Job> waiting;
    };
    struct Retry {
        std::int64_t due_ms;
        Job job;
    };
    struct Token {
        std::string jwt;
        std::int64_t expires_s = 0;
    };
    enum class Outcome { done, retry, gone };

    void run();
    void enqueue(Job job);  // with mutex_ held
    Outcome deliver_push(const Job& job, std::int64_t& retry_after_ms);
    std::optional<std::string> token_for(const std::string& origin);
    bool stopping() const;

    std::optional<PushOptions> push_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::unordered_map<std::string, Slot> slots_;
    std::deque<std::string> ready_;  // pairs with a waiting job and none in flight, oldest first
    std::vector<Retry> retries_;     // small: at most one per pair
    std::size_t waiting_ = 0;
    bool stopping_ = false;
    std::mutex token_mutex_;
    std::map<std::string, Token> tokens_;
    std::vector<std::thread> workers_;
};

}  // namespace korvane::relay
