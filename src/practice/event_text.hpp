// Recognises a stored event payload that is exactly the compact JSON text the event's own
// writer produces (members in declaration order, no spaces, the writer's escapes, valid UTF-8,
// known enumeration values). Such text can be passed on as it is: reading it and writing it
// again would give the same bytes. Pure; any thread.
#pragma once

#include <string_view>

namespace korvane::practice {

bool is_written_event(std::string_view text);

}  // namespace korvane::practice
