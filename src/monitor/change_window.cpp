// ChangeWindow bookkeeping and the excluded-directory test.
#include "monitor/change_window.hpp"

namespace korvane::monitor {

// Callers reach this only with entries_ non-empty. The path's count in its kind's map is
// decremented and the path erased at zero, so that map's size stays the number of distinct paths
// still in the window.
void ChangeWindow::drop_oldest() {
    const Entry& oldest = entries_.front();
    auto& paths = counts_[oldest.kind];
    auto it = paths.find(oldest.path);
    if (it != paths.end() && --it->second == 0) paths.erase(it);
    entries_.pop_front();
}

std::uint32_t ChangeWindow::record(Instant now, ActionKind kind, std::string_view path) {
    // Exactly 10 seconds old still counts as inside.
    while (!entries_.empty() && now - entries_.front().at > kSpan) drop_oldest();
    // At 4096 entries the oldest is dropped even when it is still within 10 seconds, so the window
    // never holds more than kCapacity.
    if (entries_.size() >= kCapacity) drop_oldest();
    entries_.push_back(Entry{now, kind, std::string(path)});
    auto& paths = counts_[kind];
    ++paths[std::string(path)];
    // Example: recording "a", "a", then "b" under one kind leaves {a: 2, b: 1} and returns 2.
    return static_cast<std::uint32_t>(paths.size());
}

namespace {

std::string key(std::string_view text) {
    std::string k = normalize(text);
    constexpr std::string_view verbatim = "\\\\?\\";
    if (k.compare(0, verbatim.size(), verbatim) == 0) k.erase(0, verbatim.size());
    return k;
}

}  // namespace

bool excluded_path(std::string_view path, std::string_view directory) {
    const std::string p = key(path);
    const std::string d = key(directory);
    if (p == d) return true;
    // Example with keys d = `c:\db`: `c:\db\x` is beneath it, while `c:\dbx` is not, because the
    // character after the prefix must be a backslash.
    return p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '\\';
}

}  // namespace korvane::monitor
