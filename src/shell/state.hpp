// The three managed state objects created at start-up, registered once and handed by reference
// to every command that names them. They live from start-up to the end of the process.
#pragma once

#include <boost/asio/io_context.hpp>

#include "broker/broker.hpp"
#include "monitor/monitor.hpp"
#include "phone/remote_test.hpp"
#include "store/store.hpp"

namespace korvane::shell {

// The one Store behind the one store lock; services receive clones of this handle.
struct AppState {
    SharedStore store;
};

// The activity monitor and the local integration service; both stopped at start. The monitor's
// worker is stopped and joined, and a running service aborted, when the state goes away at the
// end of the process; the io_context the service runs on must outlive it.
struct LiveState {
    explicit LiveState(boost::asio::io_context& io) : broker(io) {}

    monitor::Monitor monitor;
    broker::Broker broker;
};

// The remote approval test: one lock around at most one probe; no test at start.
struct RemoteTestState {
    phone::RemoteTestState probe;
};

}  // namespace korvane::shell
