// The two monitoring commands: set_monitoring (the start or stop runs on the blocking pool,
// since stopping waits for the worker thread) and save_monitoring_config (main thread).
#pragma once

#include <vector>

#include "monitor/records.hpp"
#include "shell/command_args.hpp"
#include "shell/dispatch.hpp"

namespace korvane::shell {

struct SaveMonitoringConfigArgs {
    monitor::MonitoringConfig config;
    static Result<SaveMonitoringConfigArgs> read(const Json& json);
};

std::vector<Command> monitor_commands();

}  // namespace korvane::shell
