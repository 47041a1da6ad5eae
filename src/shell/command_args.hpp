// Argument records shared by several commands, each read strictly from the call's JSON object.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "policy/records.hpp"

namespace korvane::shell {

// set_integration_service, set_monitoring.
struct EnabledArgs {
    bool enabled = false;
    static Result<EnabledArgs> read(const Json& json);
};

// enroll_integration.
struct NameArgs {
    std::string name;
    static Result<NameArgs> read(const Json& json);
};

// revoke_integration.
struct IdArgs {
    std::string id;
    static Result<IdArgs> read(const Json& json);
};

// revoke_integration_rule: one integration allow rule, as list_integration_rules gave it.
struct RuleArgs {
    std::string client_id;
    ActionKind kind = ActionKind::ReadFile;
    std::string resource;
    std::uint32_t file_count = 0;
    static Result<RuleArgs> read(const Json& json);
};

// decide_event, decide_permission.
struct IdChoiceArgs {
    std::string id;
    Choice choice = Choice::AllowOnce;
    static Result<IdChoiceArgs> read(const Json& json);
};

}  // namespace korvane::shell
