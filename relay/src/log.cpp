#include "log.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/clock.hpp"

namespace korvane::relay {

namespace {

const std::array<unsigned char, 32>& client_key() {
    static const std::array<unsigned char, 32> key = [] {
        std::array<unsigned char, 32> k{};
        if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) std::abort();
        return k;
    }();
    return key;
}

}  // namespace

std::string client_tag(std::string_view address) {
    if (address.empty()) return "-";
    const auto& key = client_key();
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int size = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(address.data()), address.size(), mac.data(), &size))
        return "-";
    static constexpr char kHex[] = "0123456789abcdef";
    std::string tag;
    for (std::size_t i = 0; i < 8; ++i) {
        tag += kHex[mac[i] >> 4];
        tag += kHex[mac[i] & 0xF];
    }
    return tag;
}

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
