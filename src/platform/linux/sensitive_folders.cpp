// The sensitive folders of a Linux home: credential stores of common tools, key rings, password
// stores, cloud and cluster credentials, and the documents folder. The list is fixed (README,
// "Protect the folders that matter"); only folders that exist are offered.
#include "platform/sensitive_folders.hpp"

#include <system_error>

namespace korvane::platform {

namespace {

struct Known {
    const char* relative;
    const char* label;
};

constexpr Known kKnown[] = {
    {".ssh", "SSH keys"},
    {".gnupg", "GnuPG keys"},
    {".password-store", "Password store (pass)"},
    {".local/share/keyrings", "Desktop keyrings"},
    {".aws", "AWS credentials"},
    {".azure", "Azure credentials"},
    {".config/gcloud", "Google Cloud credentials"},
    {".kube", "Kubernetes cluster credentials"},
    {".docker", "Container registry credentials"},
    {".config/gh", "GitHub CLI credentials"},
    {".mozilla", "Firefox profiles and saved passwords"},
    {".config/google-chrome", "Chrome profiles and saved passwords"},
    {".config/chromium", "Chromium profiles and saved passwords"},
    {"Documents", "Documents"},
};

}  // namespace

std::vector<SensitiveFolder> existing_sensitive_folders(const std::filesystem::path& home) {
    std::vector<SensitiveFolder> found;
    for (const auto& known : kKnown) {
        const auto path = home / known.relative;
        std::error_code error;
        if (std::filesystem::is_directory(path, error)) found.push_back({path.string(), known.label});
    }
    return found;
}

}  // namespace korvane::platform
