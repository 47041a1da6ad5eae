// Guarded<T>: data behind a mutex that becomes poisoned for good when a holder's scope
// is left by an exception. lock() then fails with "poisoned"; callers report their own sentence.
// Any thread may call lock(); the guard must be released on the thread that took it.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

#include "core/result.hpp"

namespace korvane {

template <class T>
class Guarded {
public:
    template <class... Args>
    explicit Guarded(Args&&... args) : data_(std::forward<Args>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(other.owner_), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {
            other.owner_ = nullptr;
        }
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poison();
        }
        T& operator*() const { return owner_->data_; }
        T* operator->() const { return &owner_->data_; }

    private:
        friend class Guarded;
        Guard(Guarded* owner, std::unique_lock<std::mutex> lock)
            : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    // The guard, or the failure "poisoned" once any earlier holder unwound abnormally.
    Result<Guard> lock() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (poisoned_.load()) return fail("poisoned");
        return Guard(this, std::move(lock));
    }

    // Marks the lock unusable for good (an abnormal end of a holder; also used by tests).
    void poison() { poisoned_.store(true); }
    bool poisoned() const { return poisoned_.load(); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T data_;
};

}  // namespace korvane
