/*
 * Serves the phone web app's files from a configured folder. The request path after "/phone/" is
 * percent-decoded and vetted, then joined to the folder's canonical form. The result is resolved
 * again through any symbolic links and served only if it is still inside the folder, is a regular
 * file and is at most 32 MiB; a directory serves its index.html. Every refusal answers the same
 * 404 with the security headers, so a missing file and a forbidden one look alike.
 */
#include "static_files.hpp"

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

namespace korvane::relay {

namespace {

// 32 MiB, 33,554,432 bytes; a larger file answers 404 instead of being read whole into memory.
constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{32} * 1024 * 1024;

// Returns -1 for anything that is not a hex digit; both letter cases are accepted.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path below the prefix, percent-decoded and split into segments; nullopt for anything that
// could leave the folder or name a hidden file (".", "..", dot-files, "\", NUL, bad escapes).
std::optional<std::filesystem::path> relative_path(std::string_view rest) {
    // Decoding comes before splitting, so "%2e%2e" becomes ".." and is refused as a dot segment,
    // and "%2F" splits like a slash. A '%' needs two more characters, so "ab%4" is refused.
    std::string decoded;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == '%') {
            if (i + 2 >= rest.size()) return std::nullopt;
            const int hi = hex_value(rest[i + 1]), lo = hex_value(rest[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (c == '\0' || c == '\\') return std::nullopt;
        decoded.push_back(c);
    }
    std::filesystem::path out;
    std::size_t start = 0;
    // Example: "" gives an empty path (the folder itself) and "css/app.css" gives css/app.css. A
    // trailing slash, as in "img/", ends the loop on its empty last segment, and "a//b" is
    // refused.
    while (start <= decoded.size()) {
        const auto slash = decoded.find('/', start);
        const std::string segment =
            decoded.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!segment.empty()) {
            if (segment.front() == '.') return std::nullopt;
            out /= segment;
        } else if (slash != std::string::npos) {
            return std::nullopt;  // "//"
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return out;
}

Response with_policy(Response r) {
    r.headers.emplace_back("Content-Security-Policy", std::string(kPhoneCsp));
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
    return r;
}

}  // namespace

// Matches the extension exactly, so case counts: "logo.PNG" gets application/octet-stream.
std::string_view mime_type(const std::filesystem::path& file) {
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
    };
    const std::string ext = file.extension().string();
    for (const auto& [suffix, type] : kTypes)
        if (ext == suffix) return type;
    return "application/octet-stream";
}

Response serve_phone_file(const std::filesystem::path& root, std::string_view path) {
    // 308 keeps the request method. Every other path is taken to start with "/phone/", whose
    // length is cut off below.
    if (path == "/phone") {
        Response r;
        r.status = 308;
        r.headers.emplace_back("Location", std::string(kPhonePrefix));
        return r;
    }
    auto relative = relative_path(path.substr(kPhonePrefix.size()));
    if (!relative) return with_policy(json_error(404, "Not found."));
    std::error_code ec;
    const auto base = std::filesystem::canonical(root, ec);
    if (ec) return with_policy(json_error(404, "Not found."));
    auto file = base / *relative;
    if (std::filesystem::is_directory(file, ec)) file /= "index.html";
    // A symbolic link may point anywhere: the resolved file must still lie inside the folder.
    const auto resolved = std::filesystem::canonical(file, ec);
    if (ec) return with_policy(json_error(404, "Not found."));
    // Compares whole path components, not characters. With the folder /srv/phone,
    // /srv/phone-old/app.js differs at "phone-old" and is refused, though it begins with the same
    // characters.
    const auto [mismatch, end] = std::mismatch(base.begin(), base.end(), resolved.begin(), resolved.end());
    if (mismatch != base.end() || !std::filesystem::is_regular_file(resolved, ec))
        return with_policy(json_error(404, "Not found."));
    const auto size = std::filesystem::file_size(resolved, ec);
    if (ec || size > kMaxFileBytes) return with_policy(json_error(404, "Not found."));
    std::ifstream in(resolved, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in) return with_policy(json_error(404, "Not found."));
    Response r;
    r.content_type = std::string(mime_type(resolved));
    r.body = std::move(content).str();
    // no-cache lets the browser keep a copy but revalidate it before each use.
    r.headers.emplace_back("Cache-Control", "no-cache");
    return with_policy(std::move(r));
}

}  // namespace korvane::relay
