// The remote approval test over the broker's own operations.
#include "phone/remote_test.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "broker/lifecycle.hpp"
#include "core/ids.hpp"
#include "core/utf8.hpp"

namespace korvane::phone {

// The self-move check keeps the descriptor open; otherwise the current one is closed before the
// other's is taken, and the other is left at -1.
FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void FileHandle::close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting to -1 makes a second close or the destructor do nothing.
    fd_ = -1;
}

namespace {

Failure test_unavailable() { return fail(FailureCode::unavailable, "Test unavailable."); }
Failure storage_unavailable() { return fail(FailureCode::unavailable, "Storage unavailable."); }

// Ends a test: the temporary integration is revoked and the fixture removed (errors ignored).
void clean_up(Store& store, Probe& probe) {
    // The descriptor is closed before the file is deleted, and the revoke result is discarded like
    // the removal errors.
    probe.fixture.close();
    (void)broker::revoke_client(store, probe.client_id);
    std::error_code ignored;
    std::filesystem::remove(probe.fixture_path, ignored);
    // The directory removal works only once it is empty, which is why the file goes first.
    std::filesystem::remove(probe.fixture_path.parent_path(), ignored);
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write counts as a failure, so the loop cannot spin without making progress.
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// At most 128 bytes from the handle's position, as UTF-8 text.
Result<std::string> read_text(int fd) {
    // Reading stops at end of file or 128 bytes; a fixture that grew past 128 bytes still yields
    // 128, which then cannot equal kFixtureText.
    std::string text(128, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(FailureCode::storage, "Test read failed.", std::generic_category().message(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    // The text must come back from valid_utf8 unchanged; anything else counts as not UTF-8.
    if (valid_utf8(text) != text) return fail(FailureCode::invalid_input, "Test read failed.", "not UTF-8");
    return text;
}

}  // namespace

Result<std::string> remote_test_start(RemoteTestState& state, Guarded<Store>& shared,
                                      const Result<std::filesystem::path>& data_dir, std::int64_t now) {
    // Test lock first, then the store lock, the same order remote_test_status uses.
    auto test = state.lock();
    if (!test) return test_unavailable();
    auto& probe = **test;
    // Only a waiting test blocks a new start; a finished probe is cleaned up again and replaced.
    if (probe && probe->status == kTestWaiting) return fail(FailureCode::conflict, "Finish the pending test first.");
    auto guard = shared.lock();
    if (!guard) return storage_unavailable();
    Store& store = **guard;

    if (probe) clean_up(store, *probe);
    probe.reset();

    if (!data_dir) return storage_unavailable();
    KORVANE_ASSIGN(const std::string fixture_id, new_uuid());
    const auto dir = *data_dir / ("phone-test-" + fixture_id);
    std::error_code error;
    // create_directory returns false when the path already exists, so the UUID in the name keeps
    // each run's fixture apart.
    if (!std::filesystem::create_directory(dir, error) || error)
        return fail(FailureCode::storage, "Could not create test fixture.", error.message());
    const auto file = dir / ".env";
    // O_EXCL and O_NOFOLLOW refuse an existing file or a symlink at this path; read-write lets the
    // same descriptor write the text now and read it back after the decision.
    FileHandle handle(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    // A start that fails after this point leaves no fixture behind.
    auto abandon = [&](Failure failure) {
        handle.close();
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        std::filesystem::remove(dir, ignored);
        return failure;
    };
    if (!handle)
        return abandon(
            fail(FailureCode::storage, "Could not create test fixture.", std::generic_category().message(errno)));
    if (!write_all(handle.get(), kFixtureText))
        return abandon(
            fail(FailureCode::storage, "Could not create test fixture.", std::generic_category().message(errno)));
    // Rewinds so read_text later starts at the first byte.
    if (::lseek(handle.get(), 0, SEEK_SET) != 0)
        return abandon(
            fail(FailureCode::storage, "Could not prepare test fixture.", std::generic_category().message(errno)));

    auto request_id = new_uuid();
    if (!request_id) return abandon(request_id.failure());
    auto enrolled = broker::enroll(store, "Phone connection test " + fixture_id.substr(0, 8));
    if (!enrolled) return abandon(enrolled.failure());
    broker::PermissionInput input;
    input.request_id = *request_id;
    input.kind = ActionKind::ReadFile;
    input.resource = valid_utf8(file.string());
    input.file_count = 1;
    auto submitted = broker::submit_permission(store, enrolled->client, input, now);
    // A request that is not pending needs no phone decision; the new client is revoked here
    // because abandon removes only the files.
    if (!submitted || submitted->state != broker::RequestState::Pending) {
        (void)broker::revoke_client(store, enrolled->client.id);
        if (!submitted) return abandon(submitted.failure());
        return abandon(fail(FailureCode::conflict, "Test did not require approval; check protection settings."));
    }

    // The handle moves into the probe and stays open until the status call that finishes the test.
    probe = Probe{enrolled->client.id, submitted->id, file, std::move(handle), kTestWaiting};
    return std::string(kTestWaiting);
}

Result<std::optional<std::string>> remote_test_status(RemoteTestState& state, Guarded<Store>& shared,
                                                      std::int64_t now) {
    auto test = state.lock();
    if (!test) return test_unavailable();
    auto& probe = **test;
    if (!probe) return std::optional<std::string>{};
    // A finished probe has no open fixture and only reports its stored status, without the store
    // lock.
    if (!probe->fixture) return std::optional<std::string>(probe->status);
    auto guard = shared.lock();
    if (!guard) return storage_unavailable();
    Store& store = **guard;

    KORVANE_ASSIGN(auto request, broker::permission_for(store, probe->request_id, probe->client_id, now));
    switch (request.state) {
        case broker::RequestState::Expired:
            probe->status = kTestExpired;
            break;
        case broker::RequestState::Denied:
            probe->status = kTestBlocked;
            break;
        case broker::RequestState::Ready: {
            // The grant is consumed before the read, so it is used exactly once even if the read
            // fails.
            KORVANE_TRY(broker::consume_permission(store, probe->request_id, probe->client_id, now));
            // Moving the handle out leaves the probe's fixture closed, so later calls only report
            // the final status; the moved handle closes when this block ends.
            FileHandle fixture = std::move(probe->fixture);
            auto text = read_text(fixture.get());
            if (!text) {
                // The test still ends: without a final status it would wait for good and
                // refuse every new start until a restart.
                probe->status = kTestChanged;
                clean_up(store, *probe);
                return text.failure();
            }
            // The test is allowed only when exactly the 36 written bytes come back.
            probe->status = *text == kFixtureText ? kTestAllowed : kTestChanged;
            break;
        }
        // Still pending: nothing changes, and the probe and its fixture stay in place.
        default:
            return std::optional<std::string>(probe->status);
    }
    clean_up(store, *probe);
    return std::optional<std::string>(probe->status);
}

}  // namespace korvane::phone
