/*
 * Delivers phone alerts on a fixed pool of worker threads. alert() merges requests into at most
 * one waiting job per pair. Workers take pairs from the ready_ queue, send the webhook and/or a
 * Web Push, and schedule push retries with backoff until the job expires. slots_, ready_, retries_
 * and the waiting_ count are shared under mutex_; a busy slot keeps a pair on one worker, and a
 * job that arrives meanwhile waits in the slot until that worker queues the pair again. VAPID
 * tokens are cached per push origin under token_mutex_. stop() clears the queues and joins the
 * workers, and transfers in flight notice it through curl's progress callback.
 */
#include "notifier.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <functional>

#include "core/clock.hpp"
#include "log.hpp"
#include "push_endpoint.hpp"

namespace korvane::relay {

namespace {

// This caps the TTL header of a push. Tokens live 12 h and are reused until 1 h or less remains,
// so renewal happens within the last hour. The token cache is emptied whole at 64 origins, and
// Retry-After is capped at 60 s.
constexpr std::int64_t kMaxTtlSeconds = 600;
constexpr std::int64_t kTokenLifetimeSeconds = std::int64_t{12} * 3600;
constexpr std::int64_t kTokenRenewSeconds = 3600;
constexpr std::size_t kMaxTokens = 64;
constexpr std::int64_t kMaxRetryAfterMs = 60000;
constexpr long kConnectSeconds = 3;
constexpr std::int64_t kRequestMs = 8000;
constexpr std::chrono::milliseconds kResolveLimit{2000};

// Accepts and drops any response body; returning the full size keeps curl from treating it as an
// error.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// Each delivery thread keeps one handle, so a push service's connection (and its TLS session) is
// reused from one alert to the next; its options are reset for every delivery.
struct EasyHandle {
    // May be null if curl_easy_init fails. thread_handle then returns null, and deliver_push
    // treats that as a retry.
    CURL* curl = curl_easy_init();
    EasyHandle() = default;
    EasyHandle(const EasyHandle&) = delete;
    EasyHandle& operator=(const EasyHandle&) = delete;
    ~EasyHandle() { curl_easy_cleanup(curl); }
};
CURL* thread_handle() {
    thread_local EasyHandle handle;
    // curl_easy_reset clears the options left from the previous delivery but keeps the handle's
    // live connections and caches.
    if (handle.curl) curl_easy_reset(handle.curl);
    return handle.curl;
}

struct Headers {
    std::string text;
};
size_t keep_headers(char* data, size_t size, size_t count, void* out) {
    auto* h = static_cast<Headers*>(out);
    // Stops collecting after about 16 KiB, though the last accepted chunk may run past that. It
    // still reports the full size, so the transfer goes on.
    if (h->text.size() < 16384) h->text.append(data, size * count);
    return size * count;
}

// Seconds of a "Retry-After: N" header, or -1.
std::int64_t retry_after_seconds(const std::string& headers) {
    // Splits the header text on '\n'. A trailing '\r' is harmless because from_chars stops at the
    // first non-digit: "Retry-After:  30\r" gives 30. A date value or a negative number leaves -1,
    // and the first valid line wins.
    std::size_t at = 0;
    while (at < headers.size()) {
        const auto end = headers.find('\n', at);
        std::string_view line(headers.data() + at, (end == std::string::npos ? headers.size() : end) - at);
        at = end == std::string::npos ? headers.size() : end + 1;
        constexpr std::string_view kName = "retry-after:";
        if (line.size() <= kName.size()) continue;
        std::string name(line.substr(0, kName.size()));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (name != kName) continue;
        std::string_view value = line.substr(kName.size());
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        std::int64_t seconds = -1;
        const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        if (ec == std::errc() && seconds >= 0) return seconds;
    }
    return -1;
}

// A non-zero return makes curl abort the transfer, so stop() does not wait for a slow service.
int abort_when_stopping(void* notifier_stopping, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* stopping = static_cast<const std::function<bool()>*>(notifier_stopping);
    return (*stopping)() ? 1 : 0;
}

// Posts the alert text to a webhook; the failure's description for the log, or empty on success.
std::string deliver_webhook(const std::string& url, std::int64_t limit_ms, const std::function<bool()>& stopping) {
    CURL* curl = curl_easy_init();
    if (!curl) return "no HTTP client";
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/plain; charset=utf-8");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): its size is set just below
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, kAlertText.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(kAlertText.size()));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min(limit_ms, kRequestMs)));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abort_when_stopping);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stopping);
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

// Workers start at once and capture this. They wait on wake_ until a job or stop arrives.
Notifier::Notifier(std::optional<PushOptions> push) : push_(std::move(push)) {
    for (std::size_t i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { run(); });
}

// NOLINTNEXTLINE(bugprone-exception-escape): only stopping threads throws; ending then is right
Notifier::~Notifier() { stop(); }

bool Notifier::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

// Idempotent: a second call, after the workers are joined, returns at once. Jobs still waiting are
// dropped and counted into a single warning.
void Notifier::stop() {
    std::size_t dropped = 0;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && workers_.empty()) return;
        stopping_ = true;
        dropped = waiting_;
        waiting_ = 0;
        slots_.clear();
        ready_.clear();
        retries_.clear();
    }
    wake_.notify_all();
    // Joins outside the lock, since each worker must take mutex_ to see stopping_ and return.
    for (auto& t : workers_) t.join();
    workers_.clear();
    if (dropped > 0) log_event(Level::warn, "alerts_dropped", {{"reason", "stopping"}, {"alerts", dropped}});
}

void Notifier::alert(const std::string& pair, const AlertTarget& target, std::int64_t expires_ms) {
    Job job;
    job.pair = pair;
    if (target.kind == AlertTarget::Kind::webhook) job.webhook = target.url;
    job.push = push_.has_value();
    job.expires_ms = expires_ms;
    // With neither a webhook nor push configured, the alert is logged and dropped here without
    // touching the queues.
    if (job.webhook.empty() && !job.push) {
        log_event(Level::info, "alert_dropped", {{"pair", pair}, {"notifier", "none"}});
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        // A fresh alert supersedes a retry that waits for its turn.
        const auto before = retries_.size();
        // Drops a scheduled retry for this pair and lowers waiting_ by the number removed, keeping
        // the count equal to slot jobs plus retries.
        std::erase_if(retries_, [&](const Retry& r) { return r.job.pair == pair; });
        waiting_ -= before - retries_.size();
        enqueue(std::move(job));
    }
    wake_.notify_one();
}

// Merges into a waiting job: the later expiry wins, a missing webhook is filled in, push is OR-ed
// and the lower attempt is kept. For example, a waiting job with expiry 1000 and no webhook, met
// by one with expiry 1500 and a webhook, becomes expiry 1500 with that webhook.
void Notifier::enqueue(Job job) {
    auto [it, fresh] = slots_.try_emplace(job.pair);
    Slot& slot = it->second;
    if (slot.waiting) {
        // One waiting alert per pair: a later one only extends it.
        slot.waiting->expires_ms = std::max(slot.waiting->expires_ms, job.expires_ms);
        if (slot.waiting->webhook.empty()) slot.waiting->webhook = job.webhook;
        slot.waiting->push = slot.waiting->push || job.push;
        slot.waiting->attempt = std::min(slot.waiting->attempt, job.attempt);
        return;
    }
    // kMaxWaiting bounds slot jobs and retries together. A slot created only for this refused job
    // is erased, so no empty slot is left behind.
    if (waiting_ >= kMaxWaiting) {
        log_event(Level::warn, "alert_failed", {{"pair", job.pair}, {"reason", "queue full"}});
        if (fresh) slots_.erase(it);
        return;
    }
    ++waiting_;
    const std::string pair = job.pair;
    slot.waiting = std::move(job);
    // A busy pair is not queued here. Its worker queues it on return, which keeps one pair on one
    // worker at a time.
    if (!slot.busy) ready_.push_back(pair);
}

void Notifier::run() {
    const std::function<bool()> is_stopping = [this] { return stopping(); };
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_) return;
        const std::int64_t now = now_ms();
        std::optional<std::int64_t> next_due;
        // Moves due retries back into slots through enqueue, which counts them again. Meanwhile
        // the earliest remaining due time is recorded for the sleep below.
        for (auto it = retries_.begin(); it != retries_.end();) {
            if (it->due_ms <= now) {
                Job job = std::move(it->job);
                it = retries_.erase(it);
                --waiting_;
                enqueue(std::move(job));
            } else {
                next_due = next_due ? std::min(*next_due, it->due_ms) : it->due_ms;
                ++it;
            }
        }
        if (ready_.empty()) {
            // Sleeps until the earliest retry is due, or until alert() or stop() notifies.
            if (next_due)
                wake_.wait_for(lock, std::chrono::milliseconds(*next_due - now));
            else
                wake_.wait(lock);
            continue;
        }
        // Claims the pair's job, marks the slot busy and releases the lock, so network work never
        // holds mutex_.
        const std::string pair = std::move(ready_.front());
        ready_.pop_front();
        Slot& slot = slots_[pair];
        Job job = std::move(*slot.waiting);
        slot.waiting.reset();
        slot.busy = true;
        --waiting_;
        lock.unlock();

        std::optional<Job> retry;
        std::int64_t retry_at = 0;
        const std::int64_t started = now_ms();
        // A job already past its expiry is logged and skipped, with no delivery.
        if (started >= job.expires_ms) {
            log_event(Level::info, "alert_expired", {{"pair", pair}});
        } else {
            if (!job.webhook.empty()) {
                // The URL may hold a private topic name: it is never logged.
                if (auto problem = deliver_webhook(job.webhook, job.expires_ms - started, is_stopping);
                    !problem.empty())
                    log_event(Level::warn, "alert_failed",
                              {{"pair", pair}, {"notifier", "webhook"}, {"reason", problem}});
                else
                    log_event(Level::info, "alert_sent", {{"pair", pair}, {"notifier", "webhook"}});
            }
            std::int64_t retry_after_ms = -1;
            if (job.push && deliver_push(job, retry_after_ms) == Outcome::retry) {
                // Retry-After is honoured up to 60 s; otherwise the wait is 500 ms doubled per
                // attempt. That gives attempt 0 → 500 ms, 1 → 1 s, and 6 or more → 32 s. A retry
                // that would fall after expiry is logged instead.
                const std::int64_t backoff = retry_after_ms >= 0 ? std::min(retry_after_ms, kMaxRetryAfterMs)
                                                                 : std::int64_t{500} << std::min(job.attempt, 6);
                retry_at = now_ms() + backoff;
                if (retry_at >= job.expires_ms) {
                    log_event(Level::warn, "alert_expired",
                              {{"pair", pair}, {"notifier", "webpush"}, {"retries", job.attempt}});
                } else {
                    // Only the push is retried. The webhook was already attempted once and is not
                    // sent again.
                    job.webhook.clear();
                    ++job.attempt;
                    retry = std::move(job);
                }
            }
        }

        lock.lock();
        auto it = slots_.find(pair);
        // stop() cleared slots_ while this worker was away, so there is nothing to release.
        if (it == slots_.end()) continue;  // stopped meanwhile
        it->second.busy = false;
        // A newer job waiting in the slot supersedes the retry, and so does stopping.
        if (retry && !it->second.waiting && !stopping_) {
            retries_.push_back(Retry{retry_at, std::move(*retry)});
            ++waiting_;
        }
        if (it->second.waiting)
            ready_.push_back(pair);
        else
            slots_.erase(it);
    }
}

// Returns a cached token unless more than an hour has passed since it was made. A new one is
// signed for 12 h, and a signing failure gives nullopt without caching anything.
std::optional<std::string> Notifier::token_for(const std::string& origin) {
    const std::int64_t now_s = now_ms() / 1000;
    std::lock_guard lock(token_mutex_);
    if (auto it = tokens_.find(origin); it != tokens_.end() && it->second.expires_s - now_s > kTokenRenewSeconds)
        return it->second.jwt;
    const std::int64_t expires = now_s + kTokenLifetimeSeconds;
    auto jwt = push_->vapid.jwt(origin, push_->subject, expires);
    if (!jwt) return std::nullopt;
    if (tokens_.size() >= kMaxTokens) tokens_.clear();
    tokens_[origin] = Token{*jwt, expires};
    return *jwt;
}

// Returns done, retry or gone. Only retry makes the worker schedule another attempt.
Notifier::Outcome Notifier::deliver_push(const Job& job, std::int64_t& retry_after_ms) {
    OJson fields = {{"pair", job.pair}, {"notifier", "webpush"}};
    // A store failure is retried. A pair with no subscription is done, and is logged only when no
    // webhook went out.
    auto found = push_->store->find(job.pair);
    if (!found) {
        fields["cause"] = found.failure().cause;
        log_event(Level::error, "alert_failed", fields);
        return Outcome::retry;
    }
    if (!*found) {
        if (job.webhook.empty())
            log_event(Level::info, "alert_dropped", {{"pair", job.pair}, {"reason", "no subscription"}});
        return Outcome::done;
    }
    const Subscription& sub = **found;
    // Deletes this subscription from the store and logs why. The alert then ends with gone, not
    // retry.
    auto forget = [&](const char* reason) {
        auto removed = push_->store->remove_gone(job.pair, sub.endpoint);
        fields["reason"] = reason;
        if (!removed) fields["cause"] = removed.failure().cause;
        log_event(Level::warn, "subscription_removed", fields);
        return Outcome::gone;
    };
    // The endpoint must parse as an allowed push service and resolve to a public address. A
    // rejected address removes the subscription, while other resolution failures are retried.
    auto endpoint = parse_push_endpoint(sub.endpoint, push_->test_origin);
    if (!endpoint) return forget("endpoint not allowed");
    fields["service"] = endpoint->host;
    auto address = resolve_public(*endpoint, push_->test_origin, kResolveLimit);
    if (!address) {
        if (address.code() == FailureCode::rejected) return forget("endpoint resolves to a non-public address");
        fields["reason"] = address.failure().cause;
        log_event(Level::warn, "alert_failed", fields);
        return Outcome::retry;
    }
    const std::int64_t now = now_ms();
    // Rounds the remaining time up to whole seconds, then clamps it to 0..600. For example, 1500
    // ms left gives a TTL of 2.
    const std::int64_t ttl = std::clamp<std::int64_t>((job.expires_ms - now + 999) / 1000, 0, kMaxTtlSeconds);
    auto token = token_for(endpoint->origin);
    auto body = encrypt_push(kPushPayload, sub.keys);
    // A token or encryption failure is logged and not retried.
    if (!token || !body) {
        fields["reason"] = "could not sign or encrypt";
        log_event(Level::error, "alert_failed", fields);
        return Outcome::done;
    }

    CURL* curl = thread_handle();
    if (!curl) return Outcome::retry;
    curl_slist* headers = nullptr;
    for (const std::string& h :
         std::vector<std::string>{"Content-Type: application/octet-stream", "Content-Encoding: aes128gcm",
                                  "TTL: " + std::to_string(ttl), "Urgency: high", "Topic: " + std::string(kPushTopic),
                                  "Authorization: vapid t=" + *token + ", k=" + push_->vapid.public_text(), "Expect:"})
        headers = curl_slist_append(headers, h.c_str());
    // Connect to the address that was checked, not to whatever the name resolves to next.
    curl_slist* pinned = nullptr;
    // Pins host:port to the checked address through CURLOPT_RESOLVE. An IPv6 address is bracketed,
    // as in "host:443:[::1]".
    if (*address != endpoint->host) {  // an address literal needs no pinning
        const std::string a = address->find(':') != std::string::npos ? "[" + *address + "]" : *address;
        pinned = curl_slist_append(nullptr, (endpoint->host + ":" + std::to_string(endpoint->port) + ":" + a).c_str());
        curl_easy_setopt(curl, CURLOPT_RESOLVE, pinned);
    }
    Headers answer;
    const std::function<bool()> is_stopping = [this] { return stopping(); };
    curl_easy_setopt(curl, CURLOPT_URL, sub.endpoint.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
    // Limits the transfer to the job's remaining time, between 1 ms and 8 s.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::clamp<std::int64_t>(job.expires_ms - now, 1, kRequestMs)));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, keep_headers);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abort_when_stopping);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &is_stopping);
    // The test CA replaces the default trust store only for the configured test origin.
    if (!push_->test_ca.empty() && endpoint->origin == push_->test_origin)
        curl_easy_setopt(curl, CURLOPT_CAINFO, push_->test_ca.c_str());
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_slist_free_all(pinned);

    fields["attempt"] = job.attempt + 1;
    if (rc != CURLE_OK) {
        fields["reason"] = curl_easy_strerror(rc);
        log_event(Level::warn, "alert_failed", fields);
        return Outcome::retry;
    }
    fields["status"] = status;
    if (status >= 200 && status <= 299) {
        log_event(Level::info, "alert_sent", fields);
        return Outcome::done;
    }
    // 404 and 410 mean the subscription no longer exists, so it is removed.
    if (status == 404 || status == 410) return forget("push service says the subscription is gone");
    // 429 and 5xx are retried, with the server's Retry-After used when present.
    if (status == 429 || status >= 500) {
        const auto seconds = retry_after_seconds(answer.text);
        if (seconds >= 0) retry_after_ms = seconds * 1000;
        log_event(Level::warn, "alert_failed", fields);
        return Outcome::retry;
    }
    // Any other status is treated as final and not retried.
    log_event(Level::warn, "alert_failed", fields);
    return Outcome::done;
}

}  // namespace korvane::relay
