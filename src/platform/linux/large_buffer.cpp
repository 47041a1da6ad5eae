// Large pages through madvise(MADV_HUGEPAGE): with transparent huge pages in "madvise" mode (the
// usual default) only advised ranges get them.
#include "platform/large_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace korvane::platform {

namespace {

// The size of one transparent huge page on x86-64 and on 4 KiB-page ARM64.
constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;

// Below this a buffer fits in a few large pages at most and faulting it in is cheap anyway.
constexpr std::size_t kWorthAdvising = std::size_t{4} << 20;

}  // namespace

void prefer_large_pages(void* data, std::size_t size) {
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + kLargePage - 1) & ~(kLargePage - 1);
    const std::uintptr_t last = (start + size) & ~(kLargePage - 1);
    if (last <= first) return;
    // A failure (no transparent huge pages in this kernel) leaves ordinary pages: nothing to do.
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void reserve_large(std::string& text, std::size_t capacity) {
    if (capacity <= text.capacity()) return;
    text.reserve(capacity);
    if (text.capacity() >= kWorthAdvising)
        prefer_large_pages(text.data() + text.size() + 1, text.capacity() - text.size() - 1);
}

}  // namespace korvane::platform
