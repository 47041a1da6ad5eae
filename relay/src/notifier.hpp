// Phone alerts behind approval-push, chosen per pair: none (accepted and dropped) or a webhook
// that receives a fixed short text by plain POST. Deliveries run on the notifier's own thread,
// so a slow or failing webhook never holds up an answer; failures are logged.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "store.hpp"

namespace korvane::relay {

// The only text an alert carries: never anything of the request itself.
inline constexpr std::string_view kAlertText = "A permission request is waiting for your decision.";

class Notifier {
public:
    Notifier();
    ~Notifier();  // delivers what is queued (each within its time limit), then stops
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Hands one alert for the pair to its notifier; returns at once.
    void alert(const std::string& pair, const AlertTarget& target);

private:
    struct Job {
        std::string pair;
        std::string url;
    };
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace korvane::relay
