// Structured logs: one JSON object per line on standard error, with a time, a level and an
// event name. Callers pass only what an operator may read: never a credential, a pairing code,
// a webhook URL or an envelope. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace korvane::relay {

enum class Level { info, warn, error };

// A keyed hash of a client's address (16 hex digits): the same address gives the same tag for
// the life of the process, so a flood can be traced in the log, but the address itself is never
// written and the tag cannot be reversed by trying every address (the key is random per start).
std::string client_tag(std::string_view address);

// `fields` is a JSON object whose members follow "ts", "level" and "event".
void log_event(Level level, std::string_view event, const OJson& fields = OJson::object());

}  // namespace korvane::relay
