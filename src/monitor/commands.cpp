// The monitoring commands' work: switching the monitor and saving candidate names.
#include "monitor/commands.hpp"

#include "monitor/storage.hpp"

namespace korvane::monitor {

Result<void> set_monitoring(Monitor& monitor, const SharedStore& store, bool enabled) {
    try {
        // An exception thrown out of start or stop becomes kMonitorTaskFailed rather than escaping
        // the command.
        return enabled ? monitor.start(store) : monitor.stop();
    } catch (...) {
        return fail(kMonitorTaskFailed);
    }
}

Result<void> save_monitoring_config(Monitor& monitor, const SharedStore& store, const MonitoringConfig& config) {
    // Checked before the store lock is taken, so this path never holds the status lock and the
    // store lock together.
    if (monitor.status().running) return fail("Stop monitoring before editing process names.");
    auto locked = store->lock();
    if (!locked) return fail("Local storage unavailable.");
    return save_monitoring_config(**locked, config);
}

}  // namespace korvane::monitor
