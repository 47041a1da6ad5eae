#include "log.hpp"

#include <cstdio>
#include <mutex>

#include "core/clock.hpp"

namespace korvane::relay {

void log_event(Level level, std::string_view event, const OJson& fields) {
    static std::mutex mutex;
    OJson line = OJson::object();
    line["ts"] = now_rfc3339();
    line["level"] = level == Level::info ? "info" : level == Level::warn ? "warn" : "error";
    line["event"] = std::string(event);
    for (const auto& [key, value] : fields.items()) line[key] = value;
    const std::string text = dump(line) + "\n";
    std::lock_guard lock(mutex);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace korvane::relay
