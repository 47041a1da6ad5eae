// Wall-clock helpers.
#include "core/clock.hpp"

#include <cstdio>
#include <ctime>

namespace korvane {

// Truncates the system clock's time since its epoch to whole milliseconds, the same scale that
// rfc3339_from_ms reads and parse_rfc3339_ms returns.
std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Expects nanos in 0 to 999999999 and picks the shortest of 3, 6 or 9 fraction digits that keeps
// it exact: 1500000 gives ".001500", and 0 gives no fraction at all.
static std::string format_utc(std::int64_t seconds, std::int64_t nanos) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char base[80];
    std::snprintf(base, sizeof base, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out = base;
    if (nanos != 0) {
        char frac[32];
        if (nanos % 1000000 == 0)
            std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1000000));
        else if (nanos % 1000 == 0)
            std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1000));
        else
            std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
        out += frac;
    }
    out += "+00:00";
    return out;
}

// Splits with floor rather than truncation, so -1 ns becomes secs -1, rem 999999999, and formats
// as 1969-12-31T23:59:59.999999999+00:00.
std::string rfc3339(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    std::int64_t secs = ns / 1000000000;
    std::int64_t rem = ns % 1000000000;
    if (rem < 0) {
        rem += 1000000000;
        --secs;
    }
    return format_utc(secs, rem);
}

// Same floor split in milliseconds: -1500 ms gives secs -2, rem 500, so
// 1969-12-31T23:59:58.500+00:00.
std::string rfc3339_from_ms(std::int64_t ms) {
    std::int64_t secs = ms / 1000;
    std::int64_t rem = ms % 1000;
    if (rem < 0) {
        rem += 1000;
        --secs;
    }
    return format_utc(secs, rem * 1000000);
}

std::string now_rfc3339() { return rfc3339(std::chrono::system_clock::now()); }

// Reads exactly n decimal digits at pos; on a short string or a non-digit it returns false and
// leaves out untouched.
static bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view s) {
    int y, mo, d, h, mi, se;
    // The length of at least 20 keeps the separator reads in range and leaves room for one zone
    // character.
    if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
        !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
        return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
    std::size_t pos = 19;
    std::int64_t ms = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int count = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Only the first three fraction digits count and the rest are dropped: ".12" gives
            // count 2, ms 12, then 120.
            if (count < 3) ms = ms * 10 + (s[pos] - '0');
            ++count;
            ++pos;
        }
        if (count == 0) return std::nullopt;
        for (int i = count; i < 3; ++i) ms *= 10;
    }
    std::int64_t offset_min = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        // The offset must be exactly ±HH:MM; the pos + 3 check keeps s[pos + 3] in range.
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
            return std::nullopt;
        offset_min = static_cast<std::int64_t>(oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    // Days from civil (proleptic Gregorian).
    int yy = y - (mo <= 2);
    int era = (yy >= 0 ? yy : yy - 399) / 400;
    unsigned yoe = static_cast<unsigned>(yy - era * 400);
    unsigned doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    std::int64_t days = static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
    std::int64_t secs =
        days * 86400 + static_cast<std::int64_t>(h) * 3600 + static_cast<std::int64_t>(mi) * 60 + se - offset_min * 60;
    return secs * 1000 + ms;
}

}  // namespace korvane
