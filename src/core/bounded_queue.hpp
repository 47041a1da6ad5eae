// BoundedQueue<T>: a first-in-first-out queue of fixed capacity between threads. Producers never
// wait for room: a full queue refuses the item and counts it. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace korvane {

template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

    // Queues `item`; false (and one more refused) when the queue is full.
    bool try_push(T&& item) {
        {
            std::lock_guard lock(mutex_);
            if (items_.size() >= capacity_) {
                ++refused_;
                return false;
            }
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return true;
    }

    // The oldest item, or nothing once `timeout` has passed without one.
    std::optional<T> pop_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        return item;
    }

    // How many items were refused since the queue was made.
    std::uint64_t refused() const {
        std::lock_guard lock(mutex_);
        return refused_;
    }

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    std::uint64_t refused_ = 0;
};

}  // namespace korvane
