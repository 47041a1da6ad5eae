// Process snapshots: pid, name, executable path and start time of every running process.
// Command lines and environments are never read. One snapshot object per thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace korvane::platform {

struct ProcessInfo {
    std::uint32_t pid = 0;
    // The name a user recognises: the system's process name, or the executable's file name
    // when the system's name is a truncated prefix of it. Valid UTF-8 (bad bytes replaced).
    std::string name;
    // Absent when the system does not tell (kernel threads, other users' processes, zombies).
    std::optional<std::string> executable;
    std::uint64_t started_at = 0;  // whole seconds since the Unix epoch
};

class ProcessSnapshot {
public:
    ProcessSnapshot();
    ~ProcessSnapshot();
    ProcessSnapshot(const ProcessSnapshot&) = delete;
    ProcessSnapshot& operator=(const ProcessSnapshot&) = delete;

    // Re-reads the process list: adds new processes, drops ended ones. A process that ends
    // while it is being read is skipped. The executable path is read once per process
    // image, and again at later refreshes while it is still unknown. Fails, keeping the
    // previous list, when the system's process list cannot be read or plainly is not this
    // system's (it lacks the calling process): an empty list would claim every process ended.
    Result<void> refresh();

    // The processes of the latest refresh, ascending pid.
    const std::vector<ProcessInfo>& processes() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Only pid and the system's raw process name of every process (no caching, no executable):
// the cheapest possible listing, used as a yardstick by the benchmarks.
std::vector<std::pair<std::uint32_t, std::string>> list_process_names();

// This process's id.
long current_process_id();

}  // namespace korvane::platform
