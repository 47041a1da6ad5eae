// The integration commands and the live snapshot: everything the live pages show in one record,
// the integration service switch (asynchronous: it binds a socket on the io_context), enrolment,
// revocation, decisions on permission requests and clearing integration allow rules.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "broker/broker.hpp"
#include "broker/model.hpp"
#include "monitor/records.hpp"
#include "policy/records.hpp"
#include "shell/command_args.hpp"
#include "shell/dispatch.hpp"

namespace korvane::shell {

// The sentence a poisoned store lock gives to the live commands.
inline constexpr const char* kLiveStoreUnavailable = "Local storage unavailable.";

struct LiveSnapshot {
    monitor::MonitorStatus monitor;
    broker::BrokerStatus broker;
    monitor::MonitoringConfig config;
    std::vector<monitor::Observation> observations;
    std::vector<broker::IntegrationClient> clients;
    std::vector<broker::PermissionRequest> requests;
    std::uint64_t allow_rule_count = 0;  // integration allow rules only

    OJson to_json() const;
};

// Reads the live snapshot: the two statuses without the store lock, then the stored parts under
// one hold of it (which also expires requests whose time is up).
Result<LiveSnapshot> live_snapshot(AppState& app, LiveState& live);

// Starts the integration service and tells the desktop its new endpoint (the agents' endpoint
// file). The io_context's threads or start-up; never while holding the store lock.
Result<broker::BrokerStatus> start_integration_service(AppState& app, LiveState& live);

// get_live_snapshot, set_integration_service, enroll_integration, revoke_integration,
// decide_permission, list_integration_rules, revoke_integration_rule, clear_integration_rules.
std::vector<Command> live_commands();

}  // namespace korvane::shell
