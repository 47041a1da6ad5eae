/*
 * Writes structured log lines and derives per-process client tags. A 32-byte random key is drawn
 * once, on first use. An address is tagged with HMAC-SHA256 under that key, cut to its first 8
 * bytes in hex, and each thread caches the tags it has computed. log_event builds each line fully
 * before taking a process-wide mutex only for the write and flush, so lines from different threads
 * never interleave.
 */
#include "log.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "core/clock.hpp"

namespace korvane::relay {

namespace {

const std::array<unsigned char, 32>& client_key() {
    // A function-local static is initialized once even when several threads arrive together.
    // Without random bytes the process aborts rather than run with a predictable key.
    static const std::array<unsigned char, 32> key = [] {
        std::array<unsigned char, 32> k{};
        if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) std::abort();
        return k;
    }();
    return key;
}

// The tag of one address, computed afresh.
std::string compute_tag(std::string_view address) {
    const auto& key = client_key();
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int size = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(address.data()), address.size(), mac.data(), &size))
        return "-";
    static constexpr char kHex[] = "0123456789abcdef";
    std::string tag;
    // The first 8 of the 32 MAC bytes become 16 hex digits, high nibble first.
    for (std::size_t i = 0; i < 8; ++i) {
        tag += kHex[mac[i] >> 4];
        tag += kHex[mac[i] & 0xF];
    }
    return tag;
}

}  // namespace

std::string client_tag(std::string_view address) {
    if (address.empty()) return "-";
    // A keep-alive client sends many requests from one address: each thread remembers the tags
    // it computed (up to a bound) rather than computing the keyed hash again for every line.
    constexpr std::size_t kRemembered = 4096;
    thread_local std::unordered_map<std::string, std::string> tags;
    const std::string key(address);
    if (auto it = tags.find(key); it != tags.end()) return it->second;
    std::string tag = compute_tag(address);
    // The "-" returned on an HMAC failure is not cached, so a later line for the same address
    // tries again.
    if (tag == "-") return tag;
    // When the table is full it is dropped whole rather than evicting single entries. That keeps
    // at most 4096 entries per thread.
    if (tags.size() >= kRemembered) tags.clear();
    tags.emplace(key, tag);
    return tag;
}

void log_event(Level level, std::string_view event, const OJson& fields) {
    static std::mutex mutex;
    OJson line = OJson::object();
    line["ts"] = now_rfc3339();
    line["level"] = level == Level::info ? "info" : level == Level::warn ? "warn" : "error";
    line["event"] = std::string(event);
    // Fields are assigned after ts, level and event, so a field with one of those names replaces
    // the standard value.
    for (const auto& [key, value] : fields.items()) line[key] = value;
    const std::string text = dump(line) + "\n";
    std::lock_guard lock(mutex);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace korvane::relay
