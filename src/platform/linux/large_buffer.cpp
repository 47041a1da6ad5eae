// Large pages through madvise(MADV_HUGEPAGE): with transparent huge pages in "madvise" mode (the
// usual default) only advised ranges get them.
#include "platform/large_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace korvane::platform {

namespace {

// The size of one transparent huge page on x86-64 and on 4 KiB-page ARM64.
constexpr std::size_t kLargePage = std::size_t{2} << 20;

// Below this a buffer fits in a few large pages at most and faulting it in is cheap anyway.
constexpr std::size_t kWorthAdvising = std::size_t{4} << 20;

}  // namespace

void prefer_large_pages(void* data, std::size_t size) {
    auto* begin = static_cast<char*>(data);
    const std::size_t misaligned = reinterpret_cast<std::uintptr_t>(begin) % kLargePage;
    const std::size_t skip = misaligned == 0 ? 0 : kLargePage - misaligned;
    if (size <= skip) return;
    const std::size_t whole = (size - skip) / kLargePage * kLargePage;
    if (whole == 0) return;
    // A failure (no transparent huge pages in this kernel) leaves ordinary pages: nothing to do.
    (void)::madvise(begin + skip, whole, MADV_HUGEPAGE);
}

void reserve_large(std::string& text, std::size_t capacity) {
    if (capacity <= text.capacity()) return;
    text.reserve(capacity);
    if (text.capacity() >= kWorthAdvising)
        prefer_large_pages(text.data() + text.size() + 1, text.capacity() - text.size() - 1);
}

}  // namespace korvane::platform
