// Fuzzes the PermissionInput reader and validate: any JSON text, and any resource bytes under
// every kind. Whatever validate accepts must keep the promises the broker relies on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "broker/model.hpp"
#include "broker/routes.hpp"

using namespace korvane;
using namespace korvane::broker;

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

void check_accepted(const PermissionInput& in) {
    auto verdict = validate(in);
    if (!verdict) return;
    check(request_key(in).size() == 36);
    check(in.resource.size() <= kMaxResourceBytes && in.file_count <= kMaxFileCount);
    check(!has_control_characters(in.resource) && !trim_white_space(in.resource).empty());
    if (in.kind == ActionKind::Shell || in.kind == ActionKind::PowerShell) check(in.resource == "command");
    if (in.kind == ActionKind::OutboundTransfer) check(in.resource == "outbound");
    if (in.kind != ActionKind::Shell && in.kind != ActionKind::PowerShell && in.kind != ActionKind::OutboundTransfer) {
        // An absolute path without dot segments, whichever separator it uses.
        check(in.resource.front() == '/' || in.resource[1] == ':');
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = in.resource.find_first_of("/\\", start);
            const std::string_view piece = std::string_view(in.resource).substr(start, end - start);
            check(piece != "." && piece != "..");
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    Attempt a = attempt(in, "fuzz");
    check(a.resource == in.resource && a.file_count == in.file_count);
    (void)fingerprint(in.kind, in.resource, in.file_count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // The service's body reader on arbitrary text.
    auto read = read_permission_input(text);
    if (auto* parsed = std::get_if<PermissionInput>(&read)) {
        check_accepted(*parsed);
        auto again = read_permission_input(dump(parsed->to_json()));
        auto* back = std::get_if<PermissionInput>(&again);
        check(back && back->resource == parsed->resource && back->request_id == parsed->request_id);
    } else {
        const int status = std::get<HttpResponse>(read).status;
        check(status == 400 || status == 422);
    }

    // validate on arbitrary resource bytes: first byte the kind, next two the count.
    if (size >= 3) {
        PermissionInput in;
        in.request_id = "6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
        in.kind = static_cast<ActionKind>(data[0] % 7);
        in.file_count = static_cast<std::uint32_t>(data[1]) * 4099u + data[2];
        in.resource = std::string(text.substr(3));
        check_accepted(in);
    }
    return 0;
}
