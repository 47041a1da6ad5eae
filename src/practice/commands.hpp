// What the five practice commands do, for the command table to call: each takes the store lock
// for one store operation, releases it, and only then writes the Snapshot's JSON text, so the
// broker and the monitor wait for the reading of rows and never for the writing of the answer.
// Main thread.
#pragma once

#include <string_view>

#include "core/json_text.hpp"
#include "core/result.hpp"
#include "policy/records.hpp"
#include "store/settings.hpp"
#include "store/store.hpp"

namespace korvane::practice {

// The sentence a poisoned store lock gives to these commands.
inline constexpr const char* kStoreUnavailable = "Local storage is unavailable. Restart the application.";

Result<JsonText> get_snapshot(const SharedStore& store);
Result<JsonText> run_simulation(const SharedStore& store);
Result<JsonText> decide_event(const SharedStore& store, std::string_view id, Choice choice);
Result<JsonText> save_settings(const SharedStore& store, const Settings& settings, const PolicyChanged& changed);
Result<JsonText> clear_allow_rules(const SharedStore& store);

}  // namespace korvane::practice
