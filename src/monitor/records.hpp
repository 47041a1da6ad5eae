// The monitoring records and their compact ordered JSON forms: the candidate-name configuration
// with its validation, the identity of an observed process, one observation, and the monitor's
// status as the interface reads it. Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "policy/records.hpp"

namespace korvane::monitor {

// The candidate agent process names, stored exactly as entered.
struct MonitoringConfig {
    std::vector<std::string> agent_names;

    OJson to_json() const;
    // Strict: agentNames required, any other member refused.
    static Result<MonitoringConfig> from_json(const Json& j);
    // At most 50 names, each a plausible executable file name, unique ignoring case.
    Result<void> validate() const;

    bool operator==(const MonitoringConfig&) const = default;
};

// A process is identified by the pair (pid, started_at).
struct ProcessIdentity {
    std::uint32_t pid = 0;
    std::uint64_t started_at = 0;  // whole seconds since the Unix epoch
    std::string name;
    std::optional<std::string> executable;

    OJson to_json() const;
    static Result<ProcessIdentity> from_json(const Json& j);

    bool operator==(const ProcessIdentity&) const = default;
};

struct Observation {
    std::string timestamp;  // RFC 3339, UTC, "+00:00"
    std::string category;   // process_seen, process_exited, file_created, file_changed, file_removed
    std::string resource;
    std::optional<ProcessIdentity> actor;  // the process for process categories; null for files
    Risk risk = Risk::Safe;
    std::string explanation;

    OJson to_json() const;
    static Result<Observation> from_json(const Json& j);

    bool operator==(const Observation&) const = default;
};

struct MonitorStatus {
    bool supported = true;
    bool running = false;
    std::vector<ProcessIdentity> processes;    // ascending pid
    std::vector<std::string> watched_folders;  // entries as configured
    std::vector<std::string> errors;           // at most 20 distinct, oldest first
    std::uint64_t dropped_events = 0;
    std::optional<std::string> last_scan;

    OJson to_json() const;
    static Result<MonitorStatus> from_json(const Json& j);

    bool operator==(const MonitorStatus&) const = default;
};

// Full Unicode lower-casing (the comparison form of process and candidate names).
std::string lower_case(std::string_view text);

}  // namespace korvane::monitor
