// Large buffers that are filled in one go (a whole answer's text of tens of MiB): asking the
// system to back them with large pages, so that the first write to fresh memory costs a few
// page faults instead of one for every 4 KiB. On a virtual machine a page fault is expensive,
// and a long history's answer would otherwise spend more time faulting than copying.
#pragma once

#include <cstddef>
#include <string>

namespace korvane::platform {

// Asks for large pages over the whole pages inside [data, data + size) that are not yet touched.
// Best effort: does nothing where the system has no large pages or the range holds none. Any thread.
void prefer_large_pages(void* data, std::size_t size);

// Reserves `capacity` bytes in `text` (which keeps its contents) and, for a buffer large
// enough to matter, asks for large pages over the reserved room.
void reserve_large(std::string& text, std::size_t capacity);

}  // namespace korvane::platform
