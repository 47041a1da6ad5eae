// The asynchronous runtime behind the commands: an io_context run by two threads (asynchronous
// commands, the HTTP service, relay calls) and a pool for blocking work (credential store,
// monitor start and stop). Started before the window, stopped and joined when the shell ends.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <optional>
#include <thread>
#include <vector>

namespace korvane::shell {

class Runtime {
public:
    explicit Runtime(int async_threads = 2, int blocking_threads = 4);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Stops the io_context, joins its threads and waits for the blocking pool; idempotent. Call it
    // before destroying state that queued handlers may still use.
    void stop();
    ~Runtime();

    boost::asio::io_context& io() { return io_; }
    boost::asio::thread_pool& blocking() { return blocking_; }

private:
    void run_guarded();  // one io_context thread
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    boost::asio::thread_pool blocking_;
};

}  // namespace korvane::shell
