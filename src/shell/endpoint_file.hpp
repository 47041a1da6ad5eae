// The agents' endpoint file: each time the permission service starts or stops, the app writes
// where it listens (never the token) to korvane/endpoint.json in the user's configuration folder,
// where the SDK looks when KORVANE_ENDPOINT is not set. With it the app's process id, so the SDK
// can tell "Korvane is not running" from "the service is off". Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace korvane::shell {

// <configuration folder>/korvane/endpoint.json.
Result<std::filesystem::path> endpoint_file_path();

// The file's text: {"endpoint":ENDPOINT or null,"pid":PID}.
std::string endpoint_file_text(const std::optional<std::string>& endpoint, long pid);

// Replaces the file (mode 0600, atomically) for this process.
Result<void> publish_endpoint(const std::optional<std::string>& endpoint);

}  // namespace korvane::shell
