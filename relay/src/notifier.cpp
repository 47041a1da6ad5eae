#include "notifier.hpp"

#include <curl/curl.h>

#include "log.hpp"

namespace korvane::relay {

namespace {

constexpr std::size_t kMaxQueued = 1024;

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// Posts the alert text; the failure's description for the log, or empty on success.
std::string deliver(const std::string& url) {
    CURL* curl = curl_easy_init();
    if (!curl) return "no HTTP client";
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/plain; charset=utf-8");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, kAlertText.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(kAlertText.size()));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 3L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 8L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return curl_easy_strerror(rc);
    if (status < 200 || status > 299) return "status " + std::to_string(status);
    return {};
}

}  // namespace

Notifier::Notifier() : thread_([this] { run(); }) {}

Notifier::~Notifier() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void Notifier::alert(const std::string& pair, const AlertTarget& target) {
    if (target.kind == AlertTarget::Kind::none) {
        log_event(Level::info, "alert_dropped", {{"pair", pair}, {"notifier", "none"}});
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= kMaxQueued) {
            log_event(Level::warn, "alert_failed", {{"pair", pair}, {"notifier", "webhook"}, {"reason", "queue full"}});
            return;
        }
        queue_.push_back(Job{pair, target.url});
    }
    wake_.notify_one();
}

void Notifier::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // The URL may hold a private topic name: it is never logged.
        if (auto problem = deliver(job.url); !problem.empty())
            log_event(Level::warn, "alert_failed", {{"pair", job.pair}, {"notifier", "webhook"}, {"reason", problem}});
        else
            log_event(Level::info, "alert_sent", {{"pair", job.pair}, {"notifier", "webhook"}});
    }
}

}  // namespace korvane::relay
