// Observations and the monitoring configuration in the store. Call with the store lock held.
// Every database or JSON failure is "Local storage operation failed." (no cause).
#pragma once

#include <vector>

#include "core/result.hpp"
#include "monitor/records.hpp"
#include "store/store.hpp"

namespace korvane::monitor {

// The newest 300 observations, newest first; one unreadable row fails the whole call.
Result<std::vector<Observation>> observations(Store& store);

// The stored configuration (read strictly, not validated).
Result<MonitoringConfig> monitoring_config(Store& store);

// Stores a batch in one transaction and keeps only the newest 2000 rows; all or nothing.
Result<void> record_observations(Store& store, const std::vector<Observation>& batch);

// Validates (its sentence unchanged on failure) and stores the configuration.
Result<void> save_monitoring_config(Store& store, const MonitoringConfig& config);

}  // namespace korvane::monitor
