/*
 * Provisions a relay pair in a fixed order: the grant file is created exclusively first, then a
 * code, the desktop credential and a pair id are made, and the pair is registered with hashes of
 * both credentials; only then is the grant JSON written and synced. A failure before registration
 * closes and unlinks the new file through `abandon`. A failure while writing the grant after
 * registration also revokes the pair. `default_grant_path` derives the usual grant location from
 * the environment.
 */
#include "provision.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "credentials.hpp"
#include "settings.hpp"

namespace korvane::relay {

Result<std::filesystem::path> default_grant_path() {
    std::filesystem::path base;
    // Only an absolute value counts: a relative or empty XDG_DATA_HOME falls through to HOME, and
    // a relative or empty HOME ends in failure.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
        base = std::filesystem::path(home) / ".local" / "share";
    } else {
        return fail(FailureCode::unavailable, "Cannot find the data directory: set --grant-out.");
    }
    return base / "com.korvane.desktop" / "relay-grant.json";
}

std::string grant_json(const std::string& code, const std::string& pair, const std::string& credential,
                       const std::string& origin) {
    OJson grant = OJson::object();
    grant["code"] = code;
    grant["pair"] = pair;
    grant["credential"] = credential;
    grant["relayOrigin"] = origin;
    return dump(grant) + "\n";
}

Result<Provisioned> provision(const ProvisionRequest& request) {
    // The origin is normalised and the webhook checked before anything is created, so bad input
    // leaves neither a file nor a pair.
    KORVANE_ASSIGN(const std::string origin, normalize_origin(request.origin));
    if (request.alert.kind == AlertTarget::Kind::webhook && !is_webhook_url(request.alert.url))
        return fail(FailureCode::invalid_input, "The webhook must be an http:// or https:// URL.");

    // The file comes first and exclusively: an existing grant (perhaps not yet imported) is
    // never replaced, and no pair is registered for a file that cannot be written.
    const auto& path = request.grant_out;
    if (path.has_parent_path()) {
        std::error_code ec;
        // A missing parent is created and limited to its owner; an existing parent keeps its
        // permissions. The error_code overloads report through ec instead of throwing.
        if (!std::filesystem::exists(path.parent_path(), ec)) {
            std::filesystem::create_directories(path.parent_path(), ec);
            if (!ec) std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all, ec);
            if (ec)
                return fail(FailureCode::unavailable, "Cannot create " + path.parent_path().string() + ".",
                            ec.message());
        }
    }
    // O_EXCL makes the call fail with EEXIST when anything exists at the path, and O_NOFOLLOW
    // refuses a symbolic link as the last component, so the grant only ever goes into a file this
    // call created.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            return fail(FailureCode::conflict,
                        "A grant file already exists at " + path.string() + "; it was left unchanged.");
        return fail(FailureCode::unavailable,
                    "Cannot write " + path.string() + ": " + std::generic_category().message(errno) + ".");
    }
    auto abandon = [&](Failure f) {
        ::close(fd);
        ::unlink(path.c_str());
        return f;
    };
    // The mode given to open is filtered by the umask; fchmod sets exactly owner read and write.
    if (::fchmod(fd, 0600) != 0) return abandon(fail(FailureCode::unavailable, "Cannot make the grant file private."));

    auto store = open_store(request.db.string());
    if (!store) return abandon(store.failure());
    // All three values are made before any is checked; a failure in any one abandons the file
    // before the store is written.
    auto code_made = new_code();
    auto credential_made = new_credential();
    auto pair_id = new_uuid();
    if (!code_made) return abandon(code_made.failure());
    if (!credential_made) return abandon(credential_made.failure());
    if (!pair_id) return abandon(pair_id.failure());
    const std::string& code = *code_made;
    const std::string& credential = *credential_made;
    // Only hashes are registered: of the desktop credential and of the phone credential derived
    // from the code.
    NewPair pair{*pair_id, credential_hash(credential), credential_hash(phone_credential(code)), request.alert,
                 now_ms()};
    if (auto added = (*store)->add_pair(pair); !added) return abandon(added.failure());

    const std::string text = grant_json(code, pair.pair, credential, origin);
    std::size_t written = 0;
    // write may take part of the text: the loop resumes at `written`, retries on EINTR, and stops
    // on an error or a zero return, leaving `written` short.
    while (written < text.size()) {
        const auto n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    // fsync runs only when every byte was written; close runs in either case so the descriptor is
    // released.
    const bool synced = written == text.size() && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    // The pair is registered by now, so besides removing the file it is revoked; the revoke's own
    // result is ignored.
    if (!synced || !closed) {
        ::unlink(path.c_str());
        (void)(*store)->revoke(pair.pair);
        return fail(FailureCode::unavailable, "Cannot write " + path.string() + "; the pair was revoked.");
    }
    return Provisioned{pair.pair, path};
}

}  // namespace korvane::relay
