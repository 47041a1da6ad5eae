// What the two monitoring commands do, for the command handlers to call. `set_monitoring`
// waits for the worker to stop: run it on the blocking pool. `save_monitoring_config` reads
// the monitor status before taking the store lock and never holds both.
#pragma once

#include "core/result.hpp"
#include "monitor/monitor.hpp"
#include "monitor/records.hpp"
#include "store/store.hpp"

namespace korvane::monitor {

// The answer when the pooled start or stop task did not complete.
inline constexpr const char* kMonitorTaskFailed = "Monitor task failed.";

// Starts (enabled) or stops the monitor; the sentences of start and stop unchanged, or
// "Monitor task failed." if the task itself broke down.
Result<void> set_monitoring(Monitor& monitor, const SharedStore& store, bool enabled);

// Refused with "Stop monitoring before editing process names." while the monitor runs;
// "Local storage unavailable." when the store lock is broken; otherwise the store operation's
// validation or storage sentence.
Result<void> save_monitoring_config(Monitor& monitor, const SharedStore& store, const MonitoringConfig& config);

}  // namespace korvane::monitor
