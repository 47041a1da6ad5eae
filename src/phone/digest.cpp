// The action digest over the request's identity, action and verdict (never its state).
#include "phone/digest.hpp"

#include "core/ids.hpp"

namespace korvane::phone {

std::string action_digest_text(const broker::PermissionRequest& r) {
    OJson a = OJson::array();
    a.push_back(r.id);
    a.push_back(r.client_id);
    a.push_back(r.request_id);
    a.push_back(r.expires_at);
    a.push_back(r.attempt.agent);
    a.push_back(std::string(enum_text(r.attempt.kind)));
    a.push_back(r.attempt.resource);
    a.push_back(r.attempt.file_count);
    a.push_back(r.attempt.suspicious);
    a.push_back(r.attempt.known_executable);
    a.push_back(std::string(enum_text(r.assessment.risk)));
    a.push_back(static_cast<unsigned>(r.assessment.score));
    a.push_back(r.assessment.explanation);
    // nlohmann escapes exactly '"', '\\' and control characters (short forms for \b \f \n \r \t,
    // \u00xx for the rest) and writes "/" and non-ASCII as themselves: JSON.stringify's output.
    return dump(a);
}

std::string action_digest(const broker::PermissionRequest& request) { return sha256_hex(action_digest_text(request)); }

}  // namespace korvane::phone
