// The three managed state objects created at start-up, registered once and handed by reference
// to every command that names them. They live from start-up to the end of the process.
#pragma once

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "broker/broker.hpp"
#include "monitor/monitor.hpp"
#include "phone/remote_test.hpp"
#include "shell/preferences.hpp"
#include "store/store.hpp"

namespace korvane::shell {

// The one Store behind the one store lock; services receive clones of this handle.
struct AppState {
    SharedStore store;
};

// What the desktop around the window adds to the services: its preferences, and what it does
// when the permission service starts or stops. Tests leave it empty: nothing is written then.
struct DesktopState {
    // preferences.json in the data folder; empty when preferences are not kept.
    std::filesystem::path preferences_file;
    Preferences preferences;  // main thread only
    // Told the service's endpoint after each start and nullopt after each stop (any thread).
    std::function<void(const std::optional<std::string>& endpoint)> service_changed;
    // Called on the main thread after the preferences changed.
    std::function<void()> preferences_changed;
    // Closes the window: hidden with the application still running, or the application quits.
    std::function<void(bool keep_running)> close_window;
    // The requests waiting for a decision and the oldest one's id (main thread).
    std::size_t waiting = 0;
    std::optional<std::string> first_waiting;
};

// The activity monitor and the local integration service; both stopped at start. The monitor's
// worker is stopped and joined, and a running service aborted, when the state goes away at the
// end of the process; the io_context the service runs on must outlive it.
struct LiveState {
    explicit LiveState(boost::asio::io_context& io) : broker(io) {}

    monitor::Monitor monitor;
    broker::Broker broker;
    DesktopState desktop;
};

// The remote approval test: one lock around at most one probe; no test at start.
struct RemoteTestState {
    phone::RemoteTestState probe;
};

}  // namespace korvane::shell
