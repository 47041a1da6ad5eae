// Writing the agents' endpoint file.
#include "shell/endpoint_file.hpp"

#include "core/json.hpp"
#include "platform/data_dir.hpp"
#include "platform/private_file.hpp"
#include "platform/processes.hpp"

namespace korvane::shell {

// A failure to find the configuration folder is returned as it is. The korvane folder is not
// created here.
Result<std::filesystem::path> endpoint_file_path() {
    KORVANE_ASSIGN(auto dir, platform::user_config_dir());
    return dir / "korvane" / "endpoint.json";
}

// Example: with no endpoint and pid 42, the text is {"endpoint":null,"pid":42} followed by a
// newline.
std::string endpoint_file_text(const std::optional<std::string>& endpoint, long pid) {
    OJson out = OJson::object();
    out["endpoint"] = endpoint ? OJson(*endpoint) : OJson(nullptr);
    out["pid"] = pid;
    return dump(out) + "\n";
}

Result<void> publish_endpoint(const std::optional<std::string>& endpoint) {
    KORVANE_ASSIGN(auto file, endpoint_file_path());
    // When the service stops, a null endpoint still writes the file with this process's pid; the
    // file is not removed.
    return platform::replace_file(file, endpoint_file_text(endpoint, platform::current_process_id()), 0600);
}

}  // namespace korvane::shell
