// Pairing state and relay grant in the credential store. The grant file is checked without
// following links and read through the descriptor that was checked, so a file swapped in
// between the checks and the read is refused; a file that fails a check is left untouched.
#include "phone/vault.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/utf8.hpp"

namespace korvane::phone {

namespace {

Failure grant_failure(const std::string& sentence, std::string cause = {}) {
    return fail(FailureCode::invalid_input, sentence, std::move(cause));
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The stored grant's relay origin; a grant stored by other means without a valid origin simply
// leaves the build's default in place.
void apply_stored_origin(Vault& vault, const std::optional<std::string>& stored);

}  // namespace

Result<std::string> read_grant_file(const std::filesystem::path& file, const std::function<void()>& after_check) {
    struct stat link_info {};
    if (::lstat(file.c_str(), &link_info) != 0)
        // Two sentences that say what a grant is and where it goes (the README's "Approve from your phone").
        return grant_failure(
            "This installation needs a private relay enrollment grant. A grant is the file that "
            "korvane-relay provision makes on your relay: copy it to " +
                file.string() + " with mode 600 and start pairing again (README, \u201cApprove from your phone\u201d).",
            std::generic_category().message(errno));
    if (!S_ISREG(link_info.st_mode) || static_cast<std::uintmax_t>(link_info.st_size) > kMaxGrantBytes)
        return grant_failure("Invalid relay enrollment file.");
    if ((link_info.st_mode & 077) != 0) return grant_failure("Relay enrollment file must be private.");
    if (after_check) after_check();

    Fd in{::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    if (in.fd < 0) return grant_failure("Cannot read relay enrollment.", std::generic_category().message(errno));
    struct stat opened {};
    if (::fstat(in.fd, &opened) != 0 || opened.st_dev != link_info.st_dev || opened.st_ino != link_info.st_ino ||
        !S_ISREG(opened.st_mode) || (opened.st_mode & 077) != 0)
        return grant_failure("Cannot read relay enrollment.", "the file changed while it was checked");
    std::string text;
    char buffer[1024];
    for (;;) {
        ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return grant_failure("Cannot read relay enrollment.", std::generic_category().message(errno));
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMaxGrantBytes) return grant_failure("Invalid relay enrollment file.");
    }
    if (valid_utf8(text) != text) return grant_failure("Cannot read relay enrollment.", "not UTF-8");
    return text;
}

namespace {

// The relay origin a grant names, checked; the grant text must be JSON.
Result<std::optional<std::string>> check_grant(std::string_view text) {
    auto json = parse_json(text);
    if (!json) return grant_failure("Invalid relay enrollment.", "not JSON");
    auto origin = grant_relay_origin(*json);
    if (!origin) return grant_failure("Invalid relay enrollment.", origin.failure().message);
    return origin;
}

void apply_stored_origin(Vault& vault, const std::optional<std::string>& stored) {
    std::optional<std::string> origin;
    if (stored) {
        auto checked = check_grant(*stored);
        if (checked) origin = *checked;
    }
    vault.relay.set_override(origin);
}

}  // namespace

Result<std::optional<std::string>> remote_load(Vault& vault) {
    auto guard = vault.store.lock();
    if (!guard) return fail(FailureCode::unavailable, kStorageUnavailable);
    return (**guard)->load(kStateAccount);
}

Result<void> remote_save(Vault& vault, const std::optional<std::string>& value) {
    auto guard = vault.store.lock();
    if (!guard) return fail(FailureCode::unavailable, kStorageUnavailable);
    auto& credentials = **guard;
    if (!value) {
        auto removed = credentials->remove(kStateAccount);
        if (!removed)
            return fail(FailureCode::unavailable, "Could not clear protected pairing data.", removed.failure().cause);
        return ok();
    }
    if (value->size() > kMaxStateBytes) return fail(FailureCode::invalid_input, "Pairing data too large.");
    if (!parse_json(*value)) return fail(FailureCode::invalid_input, "Invalid pairing data.");
    auto saved = credentials->save(kStateAccount, *value);
    if (!saved) return fail(FailureCode::unavailable, "Could not save protected pairing data.", saved.failure().cause);
    return ok();
}

Result<std::string> remote_grant(Vault& vault, const Result<std::filesystem::path>& data_dir) {
    if (!data_dir) return fail(FailureCode::unavailable, "Local storage unavailable.", data_dir.failure().cause);
    const auto file = *data_dir / kGrantFileName;

    auto guard = vault.store.lock();
    if (!guard) return fail(FailureCode::unavailable, kStorageUnavailable);
    auto& credentials = **guard;
    KORVANE_ASSIGN(auto stored, credentials->load(kGrantAccount));
    if (stored) {
        // A fresh grant file replaces the stored grant only while no pairing is in progress or
        // active (the saved pairing state belongs to the stored grant's pair); otherwise the
        // stored grant answers and the file is not looked at.
        KORVANE_ASSIGN(auto state, credentials->load(kStateAccount));
        struct stat info {};
        if (state || ::lstat(file.c_str(), &info) != 0) {
            apply_stored_origin(vault, stored);
            return *stored;
        }
    }

    KORVANE_ASSIGN(auto text, read_grant_file(file));
    KORVANE_ASSIGN(auto origin, check_grant(text));
    auto saved = credentials->save(kGrantAccount, text);
    if (!saved) return fail(FailureCode::unavailable, "Cannot protect relay enrollment.", saved.failure().cause);
    vault.relay.set_override(origin);
    std::error_code removed;
    if (!std::filesystem::remove(file, removed) || removed)
        return fail(FailureCode::storage, "Cannot remove temporary enrollment file.", removed.message());
    return text;
}

Result<std::string> relay_origin(Vault& vault) {
    if (vault.relay.resolved()) return vault.relay.origin();
    auto guard = vault.store.lock();
    if (!guard) return fail(FailureCode::unavailable, kStorageUnavailable);
    if (!vault.relay.resolved()) {
        KORVANE_ASSIGN(auto stored, (**guard)->load(kGrantAccount));
        apply_stored_origin(vault, stored);
    }
    return vault.relay.origin();
}

}  // namespace korvane::phone
