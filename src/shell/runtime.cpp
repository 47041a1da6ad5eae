// The asynchronous runtime: two io_context threads and the blocking pool.
#include "shell/runtime.hpp"

namespace korvane::shell {

Runtime::Runtime(int async_threads, int blocking_threads)
    : work_(boost::asio::make_work_guard(io_)), blocking_(static_cast<std::size_t>(blocking_threads)) {
    threads_.reserve(static_cast<std::size_t>(async_threads));
    for (int i = 0; i < async_threads; ++i) threads_.emplace_back([this] { io_.run(); });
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
