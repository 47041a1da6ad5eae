// The bounded window of recent file changes that turns single notifications into bulk counts,
// and the test that keeps the database directory out of the observations. Pure; one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "policy/records.hpp"

namespace korvane::monitor {

using Instant = std::chrono::steady_clock::time_point;

// Changes of the last 10 seconds (measured against the newest recording), at most 4096 entries.
class ChangeWindow {
public:
    static constexpr std::size_t kCapacity = 4096;
    static constexpr std::chrono::seconds kSpan{10};

    // Records one change and returns how many distinct paths of `kind` the window now holds
    // (this one included). Creations and changes share a kind and are counted together.
    std::uint32_t record(Instant now, ActionKind kind, std::string_view path);

    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        Instant at;
        ActionKind kind;
        std::string path;
    };
    void drop_oldest();

    std::deque<Entry> entries_;
    // Per kind: path -> number of its entries in the window; the map's size is the distinct count.
    std::unordered_map<ActionKind, std::unordered_map<std::string, std::uint32_t>> counts_;
};

// True when `path` is `directory` itself or lies beneath it, compared by their normalize keys
// with any leading "\\?\" removed.
bool excluded_path(std::string_view path, std::string_view directory);

}  // namespace korvane::monitor
