// Structured logs: one JSON object per line on standard error, with a time, a level and an
// event name. Callers pass only what an operator may read: never a credential, a pairing code,
// a webhook URL or an envelope. Any thread.
#pragma once

#include <string_view>

#include "core/json.hpp"

namespace korvane::relay {

enum class Level { info, warn, error };

// `fields` is a JSON object whose members follow "ts", "level" and "event".
void log_event(Level level, std::string_view event, const OJson& fields = OJson::object());

}  // namespace korvane::relay
