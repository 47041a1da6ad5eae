// Secret Service items through libsecret's synchronous calls, each run on its own short-lived
// thread so that the caller can stop waiting after the time limit. A search without UNLOCK tells
// a locked item apart from a missing one (a plain lookup reports both as missing).
#include "platform/credential_store.hpp"

#include <libsecret/secret.h>

#include <atomic>
#include <future>
#include <thread>

namespace korvane::platform {

namespace {

// Built once, on the first call, as a function-local static and shared by every search, store and
// clear. SECRET_SCHEMA_DONT_MATCH_NAME makes matching use the service and account attributes
// alone, and the null entry ends the attribute list.
const SecretSchema* schema() {
    static const SecretSchema s = {"com.korvane.desktop.Credential",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

Failure unavailable(std::string cause) {
    return fail(FailureCode::unavailable, "OS credential storage unavailable.", std::move(cause));
}

// Takes ownership of `error` and frees it. With no error, as when a store call returns false
// alone, the cause is just `what`, such as "store".
Failure from_gerror(GError* error, const char* what) {
    std::string cause = std::string(what) + (error && error->message ? std::string(": ") + error->message : "");
    if (error) g_error_free(error);
    return unavailable(std::move(cause));
}

Result<std::optional<std::string>> load_now(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!svc) return from_gerror(error, "connect");
    // The table has no destroy functions: keys are literals, and values point into `service` and
    // `account`, which outlive the search that reads them.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    GList* items = secret_service_search_sync(svc, schema(), attributes, SECRET_SEARCH_LOAD_SECRETS, nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) {
        g_object_unref(svc);
        return from_gerror(error, "search");
    }
    if (!items) {
        // Nothing found in a locked default collection proves nothing: the item may be there.
        SecretCollection* collection =
            secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
        bool locked = collection && secret_collection_get_locked(collection);
        if (collection) g_object_unref(collection);
        g_object_unref(svc);
        // An error from the alias lookup wins over the locked flag. A missing default collection
        // with no error counts as unlocked, so the answer is "nothing stored".
        if (error) return from_gerror(error, "default collection");
        if (locked) return unavailable("default collection is locked");
        return std::optional<std::string>{};
    }
    g_object_unref(svc);

    Result<std::optional<std::string>> out = std::optional<std::string>{};
    // Only the first matching item is read when several share the service and account.
    if (items) {
        auto* item = static_cast<SecretItem*>(items->data);
        // A locked item is not asked for its secret. An unlocked one whose value has no text
        // becomes "item is not text".
        SecretValue* value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
        const char* text = value ? secret_value_get_text(value) : nullptr;
        if (text)
            out = std::optional<std::string>(std::string(text));
        else
            out = unavailable(value ? "item is not text" : "item is locked");
        if (value) secret_value_unref(value);
    }
    // Frees the list and drops the reference each item holds, whichever answer was chosen.
    g_list_free_full(items, g_object_unref);
    return out;
}

Result<void> save_now(const std::string& service, const std::string& account, const std::string& secret) {
    GError* error = nullptr;
    std::string label = service + " " + account;
    // Stores into the default collection; an item whose attributes already match is updated rather
    // than duplicated.
    gboolean stored =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
                                   "service", service.c_str(), "account", account.c_str(), nullptr);
    if (!stored || error) return from_gerror(error, "store");
    return ok();
}

Result<void> remove_now(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    // The boolean result is ignored, so clearing an item that is not there succeeds; only a set
    // error fails.
    secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                               nullptr);
    if (error) return from_gerror(error, "clear");
    return ok();
}

class SecretServiceStore final : public CredentialStore {
public:
    SecretServiceStore(std::string service, std::chrono::milliseconds limit)
        : service_(std::move(service)), limit_(limit), busy_(std::make_shared<std::atomic<bool>>(false)) {}

    // The lambda copies the service and account, so the detached thread owns its arguments even
    // after this call has timed out and returned.
    Result<std::optional<std::string>> load(std::string_view account) override {
        return bounded<std::optional<std::string>>(
            [service = service_, account = std::string(account)] { return load_now(service, account); });
    }
    Result<void> save(std::string_view account, std::string_view secret) override {
        // The secret reaches libsecret as a C string, where an embedded NUL would cut it short, so
        // it is refused before any thread starts.
        if (secret.find('\0') != std::string_view::npos) return unavailable("secret holds a NUL byte");
        return bounded<void>([service = service_, account = std::string(account), secret = std::string(secret)] {
            return save_now(service, account, secret);
        });
    }
    Result<void> remove(std::string_view account) override {
        return bounded<void>(
            [service = service_, account = std::string(account)] { return remove_now(service, account); });
    }

private:
    // Runs `work` on a detached thread and waits at most limit_. A call that overruns keeps the
    // store busy until it returns; until then every call fails at once.
    template <class T, class Work>
    Result<T> bounded(Work work) {
        bool expected = false;
        // Only one call runs at a time. A second caller, or any caller after a timeout while the
        // hung call still runs, gets a failure at once.
        if (!busy_->compare_exchange_strong(expected, true)) return unavailable("an earlier call is still waiting");
        auto promise = std::make_shared<std::promise<Result<T>>>();
        auto future = promise->get_future();
        try {
            // The thread holds its own references to the promise and the busy flag, so both
            // outlive this call and even the store itself.
            std::thread([promise, busy = busy_, work = std::move(work)]() mutable {
                // Stays the answer if work() throws, so the promise is still fulfilled.
                Result<T> result = unavailable("credential store call threw");
                try {
                    result = work();
                } catch (...) {
                }
                // Free before answering, so the caller's next call never finds it still busy.
                busy->store(false);
                promise->set_value(std::move(result));
            }).detach();
        } catch (...) {
            // Starting a thread can throw; clearing the flag here keeps that failure from blocking
            // every later call.
            busy_->store(false);
            return unavailable("could not start the credential store call");
        }
        // On timeout the caller returns, but busy stays set until the thread finishes. With the
        // default limit, a call hung past 10000 ms keeps later calls failing until it returns.
        if (future.wait_for(limit_) != std::future_status::ready) return unavailable("timed out");
        return future.get();
    }

    std::string service_;
    std::chrono::milliseconds limit_;
    // Shared with each worker thread, so a timed-out thread can still clear it.
    std::shared_ptr<std::atomic<bool>> busy_;
};

}  // namespace

std::unique_ptr<CredentialStore> system_credential_store(std::string service, std::chrono::milliseconds limit) {
    return std::make_unique<SecretServiceStore>(std::move(service), limit);
}

}  // namespace korvane::platform
