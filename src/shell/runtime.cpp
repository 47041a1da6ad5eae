// The asynchronous runtime: two io_context threads and the blocking pool.
#include "shell/runtime.hpp"

#include <cstdio>
#include <exception>

namespace korvane::shell {

// An exception escaping a handler ends only that handler: it is logged and the thread goes on
// running the io_context, so one faulty connection or command never ends the process.
void Runtime::run_guarded() {
    for (;;) {
        try {
            io_.run();
            return;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Korvane: a background task failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "Korvane: a background task failed.\n");
        }
    }
}

Runtime::Runtime(int async_threads, int blocking_threads)
    : work_(boost::asio::make_work_guard(io_)), blocking_(static_cast<std::size_t>(blocking_threads)) {
    threads_.reserve(static_cast<std::size_t>(async_threads));
    for (int i = 0; i < async_threads; ++i) threads_.emplace_back([this] { run_guarded(); });
}

void Runtime::stop() {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
    blocking_.stop();
    blocking_.join();
}

Runtime::~Runtime() { stop(); }

}  // namespace korvane::shell
