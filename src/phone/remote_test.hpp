// The remote approval test: a throw-away credential-looking file whose read must be approved
// through the ordinary broker path (a temporary integration asks, the phone decides, the grant is
// consumed once) before the file is read back through the handle opened when it was made.
// Both commands take the test lock first and then the store lock, and hold both until they
// return. Main thread (synchronous commands); the state is in memory only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/guarded.hpp"
#include "store/store.hpp"

namespace korvane::phone {

// 35 printable ASCII bytes in the form NAME=value, then a line feed: no real credential.
inline constexpr std::string_view kFixtureText = "KORVANE_PHONE_TEST=synthetic-value1\n";
static_assert(kFixtureText.size() == 36);

inline constexpr const char* kTestWaiting = "Waiting for your phone decision.";
inline constexpr const char* kTestAllowed = "Allowed once \xE2\x80\x94 synthetic test file read.";
inline constexpr const char* kTestChanged = "Test fixture changed; result unconfirmed.";
inline constexpr const char* kTestBlocked = "Blocked \xE2\x80\x94 test file was not read.";
inline constexpr const char* kTestExpired = "Expired \xE2\x80\x94 test file was not read.";

// An open file descriptor, closed when it goes away.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    ~FileHandle() { close(); }
    void close();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct Probe {
    std::string client_id;
    std::string request_id;
    std::filesystem::path fixture_path;
    FileHandle fixture;  // open while the test runs
    std::string status;
};

// At most one probe: the running test or the last finished one.
using RemoteTestState = Guarded<std::optional<Probe>>;

// Starts a test; "Waiting for your phone decision." or the reason it could not start.
Result<std::string> remote_test_start(RemoteTestState& state, Guarded<Store>& store,
                                      const Result<std::filesystem::path>& data_dir, std::int64_t now);

// The current status (null before any test); finishes the test once its request is decided.
Result<std::optional<std::string>> remote_test_status(RemoteTestState& state, Guarded<Store>& store, std::int64_t now);

}  // namespace korvane::phone
