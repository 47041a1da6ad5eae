// The phone web app's files under /phone/: only regular files inside the configured folder,
// no listing, no dot-files, a content type by extension and a strict content security policy.
#pragma once

#include <filesystem>
#include <string_view>

#include "routes.hpp"

namespace korvane::relay {

inline constexpr std::string_view kPhonePrefix = "/phone/";
inline constexpr std::string_view kPhoneCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'self'; manifest-src 'self'; worker-src 'self'; object-src 'none'; base-uri 'none'; "
    "frame-ancestors 'none'; form-action 'none'";

// `path` is the request path (query removed), starting with "/phone".
Response serve_phone_file(const std::filesystem::path& root, std::string_view path);

std::string_view mime_type(const std::filesystem::path& file);

}  // namespace korvane::relay
