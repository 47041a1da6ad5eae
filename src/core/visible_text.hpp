// Text from agents and processes shown to the person who decides on it: Unicode format
// characters (category Cf: bidirectional overrides, zero-width spaces and joiners, the byte-order
// mark…) are invisible or reorder what follows, so they are drawn as a visible ⟨U+XXXX⟩ marker,
// as the interface's cards do. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

// The text with every format character replaced by its marker; invalid UTF-8 is repaired first.
std::string visible_text(std::string_view text);

}  // namespace korvane
