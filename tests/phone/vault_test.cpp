// The credential-store commands against a real Secret Service (a private gnome-keyring): pairing
// state limits, the grant file's checks and one-time import, a locked keyring, a hung service.
#include "phone/vault.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <fstream>

#include "core/ids.hpp"
#include "phone/keyring_env.hpp"

using namespace korvane;
using namespace korvane::phone;
using korvane::phone::testing::PrivateKeyring;

namespace {

// The missing-grant sentence names where the file goes.
const std::string kNeedsGrant =
    "This installation needs a private relay enrollment grant. A grant is the file that korvane-relay provision "
    "makes on your relay: copy it to ";
// The full message is kNeedsGrant, then the grant file's path, then this text.
const std::string kNeedsGrantEnd =
    " with mode 600 and start pairing again (README, \u201cApprove from your phone\u201d).";

// A well-formed grant; the tests build variants by editing it, and inserting at size() - 1 puts a
// new member before the closing brace.
const std::string kGrant =
    R"({"code":"0123456789abcdef0123456789abcdef","pair":"8b1f2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","credential":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})";

class VaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips rather than fails when no private Secret Service can be started.
        if (!PrivateKeyring::ensure()) GTEST_SKIP() << "no private Secret Service (dbus-daemon, gnome-keyring)";
        vault_ = std::make_unique<Vault>(platform::system_credential_store(kVaultService));
        vault_->relay.set_default("https://relay.example");
        auto raw = platform::system_credential_store(kVaultService);
        // Removal is expected to succeed even when the account holds nothing.
        ASSERT_TRUE(raw->remove(kStateAccount));
        ASSERT_TRUE(raw->remove(kGrantAccount));
        dir_ = std::filesystem::temp_directory_path() / ("korvane-vault-" + *new_uuid());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        // dir_ stays empty when SetUp skipped before creating it.
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    // Writes the grant where remote_grant looks for it, then sets the mode, 0600 by default.
    std::filesystem::path write_grant(const std::string& text, mode_t mode = 0600) {
        auto file = dir_ / kGrantFileName;
        std::ofstream(file, std::ios::binary) << text;
        chmod(file.c_str(), mode);
        return file;
    }
    Result<std::string> grant() { return remote_grant(*vault_, Result<std::filesystem::path>(dir_)); }

    std::unique_ptr<Vault> vault_;
    std::filesystem::path dir_;
};

TEST_F(VaultTest, PairingStateRoundTripAndLimits) {
    auto nothing = remote_load(*vault_);
    ASSERT_TRUE(nothing) << nothing.error();
    EXPECT_FALSE(*nothing);
    EXPECT_TRUE(remote_save(*vault_, std::nullopt));  // clearing nothing succeeds

    // 1 + 11998 + 1 = 12000 bytes are accepted; the next line's single extra space makes 12001,
    // which is refused.
    std::string big = "\"" + std::string(11998, 'x') + "\"";  // 12000 bytes of JSON
    ASSERT_TRUE(remote_save(*vault_, big));
    EXPECT_EQ(remote_load(*vault_)->value(), big);
    EXPECT_EQ(remote_save(*vault_, big + " ").error(), "Pairing data too large.");
    EXPECT_EQ(remote_save(*vault_, "{\"a\":").error(), "Invalid pairing data.");
    // Neither refused save replaced the stored value.
    EXPECT_EQ(remote_load(*vault_)->value(), big);  // refused saves change nothing

    // Non-ASCII text must round-trip unchanged.
    const std::string state = R"({"phase":"paired","name":"Zoë's phone"})";
    ASSERT_TRUE(remote_save(*vault_, state));
    EXPECT_EQ(remote_load(*vault_)->value(), state);
    ASSERT_TRUE(remote_save(*vault_, std::nullopt));
    EXPECT_FALSE(remote_load(*vault_)->has_value());
}

TEST_F(VaultTest, GrantImportedOnceThenAnsweredFromTheStore) {
    auto file = write_grant(kGrant);
    auto first = grant();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, kGrant);
    // A successful import deletes the file; the second call answers from the store.
    EXPECT_FALSE(std::filesystem::exists(file));
    auto second = grant();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, kGrant);
    // A grant without relayOrigin leaves the default origin in place.
    EXPECT_EQ(vault_->relay.origin(), "https://relay.example");
}

TEST_F(VaultTest, AFreshGrantReplacesTheStoredOneOnlyWhileNoPairingIsSaved) {
    write_grant(kGrant);
    ASSERT_TRUE(grant());
    std::string fresh = kGrant;
    // A different pair id makes the fresh grant distinguishable from the stored one.
    fresh.replace(fresh.find("8b1f2c3d"), 8, "77777777");
    fresh.insert(fresh.size() - 1, R"(,"relayOrigin":"https://relay.fresh.test")");

    // A pairing in progress or active belongs to the stored grant: the file is not looked at.
    ASSERT_TRUE(remote_save(*vault_, R"({"phase":"active"})"));
    auto file = write_grant(fresh);
    // While any pairing state is saved, the stored grant is returned and the new file is left
    // untouched.
    EXPECT_EQ(grant().value(), kGrant);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(vault_->relay.origin(), "https://relay.example");

    // Unpaired: the same checks as a first import, then import-then-delete.
    ASSERT_TRUE(remote_save(*vault_, std::nullopt));
    chmod(file.c_str(), 0640);
    // A replacement import is refused for a group-readable file, just like a first import.
    EXPECT_EQ(grant().error(), "Relay enrollment file must be private.");
    chmod(file.c_str(), 0600);
    EXPECT_EQ(grant().value(), fresh);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(grant().value(), fresh);
    // After the fresh import, its relayOrigin becomes the vault's origin.
    EXPECT_EQ(vault_->relay.origin(), "https://relay.fresh.test");
}

TEST_F(VaultTest, StoredGrantOriginIsReadOnceWithoutAnyGrantCall) {
    std::string with_origin = kGrant;
    with_origin.insert(with_origin.size() - 1, R"(,"relayOrigin":"https://relay.home.test")");
    ASSERT_TRUE(platform::system_credential_store(kVaultService)->save(kGrantAccount, with_origin));
    // A fresh start: nothing but the credential store knows the origin.
    Vault restarted(platform::system_credential_store(kVaultService));
    restarted.relay.set_default("https://relay.example");
    EXPECT_EQ(relay_origin(restarted).value(), "https://relay.home.test");
    // This vault is built while the grant is still stored but queried after its removal, so the
    // origin is looked up at the relay_origin call, not at construction.
    Vault without(platform::system_credential_store(kVaultService));
    without.relay.set_default("https://relay.example");
    ASSERT_TRUE(platform::system_credential_store(kVaultService)->remove(kGrantAccount));
    EXPECT_EQ(relay_origin(without).value(), "https://relay.example");
}

// read_grant_file runs the given callback between its check of the file and its open; each change
// made there must end in "Cannot read relay enrollment.".
TEST_F(VaultTest, AGrantFileChangedBetweenItsCheckAndItsOpenIsRefused) {
    auto file = write_grant(kGrant);
    auto other = dir_ / "other.json";
    std::ofstream(other) << kGrant;
    chmod(other.c_str(), 0600);
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const std::vector<Case> cases = {
        {"replaced by another private file", [&] { std::filesystem::rename(other, file); }},
        {"made group-readable", [&] { chmod(file.c_str(), 0640); }},
        {"replaced by a link",
         [&] {
             std::filesystem::remove(file);
             std::filesystem::create_symlink(other, file);
         }},
    };
    for (const auto& c : cases) {
        // Both files are rewritten each round because the rename case moves other onto file.
        write_grant(kGrant);
        std::ofstream(other) << kGrant;
        chmod(other.c_str(), 0600);
        auto read = read_grant_file(file, c.change);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error(), "Cannot read relay enrollment.") << c.name;
        std::filesystem::remove(file);
    }
    write_grant(kGrant);
    // Without a callback, an unchanged private file reads back whole.
    EXPECT_EQ(read_grant_file(file).value(), kGrant);
}

TEST_F(VaultTest, GrantRelayOriginTakesPrecedence) {
    std::string with_origin = kGrant;
    with_origin.insert(with_origin.size() - 1, R"(,"relayOrigin":"https://relay.home.test:8443/")");
    write_grant(with_origin);
    ASSERT_TRUE(grant());
    EXPECT_EQ(vault_->relay.origin(), "https://relay.home.test:8443");
    // A fresh vault (the next start) reads it back from the stored grant.
    Vault restarted(platform::system_credential_store(kVaultService));
    restarted.relay.set_default("https://relay.example");
    // The first import deleted the file, so this restarted vault answers from the store and gets
    // its origin from there.
    ASSERT_TRUE(remote_grant(restarted, Result<std::filesystem::path>(dir_)));
    EXPECT_EQ(restarted.relay.origin(), "https://relay.home.test:8443");
}

TEST_F(VaultTest, GrantFileChecksLeaveTheFileInPlace) {
    // With no file present, the message names the exact path expected under dir_.
    EXPECT_EQ(grant().error(), kNeedsGrant + (dir_ / "relay-grant.json").string() + kNeedsGrantEnd);
    EXPECT_EQ(remote_grant(*vault_, Result<std::filesystem::path>(fail("no home"))).error(),
              "Local storage unavailable.");
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* error;
    };
    auto grant_file = dir_ / kGrantFileName;
    std::vector<Case> cases = {
        {"group-readable", [&] { write_grant(kGrant, 0640); }, "Relay enrollment file must be private."},
        {"other-readable", [&] { write_grant(kGrant, 0604); }, "Relay enrollment file must be private."},
        {"4097 bytes", [&] { write_grant(std::string(4097, ' ')); }, "Invalid relay enrollment file."},
        {"symbolic link to a private file",
         [&] {
             auto target = dir_ / "real.json";
             std::ofstream(target) << kGrant;
             chmod(target.c_str(), 0600);
             std::filesystem::create_symlink(target, grant_file);
         },
         "Invalid relay enrollment file."},
        {"directory", [&] { std::filesystem::create_directory(grant_file); }, "Invalid relay enrollment file."},
        {"not UTF-8", [&] { write_grant("{\"code\":\"\xff\"}"); }, "Cannot read relay enrollment."},
        {"not JSON", [&] { write_grant("code=1234"); }, "Invalid relay enrollment."},
        {"http relay origin", [&] { write_grant(R"({"relayOrigin":"http://relay.test"})"); },
         "Invalid relay enrollment."},
        {"relay origin with a path", [&] { write_grant(R"({"relayOrigin":"https://relay.test/api"})"); },
         "Invalid relay enrollment."},
        {"relay origin with credentials", [&] { write_grant(R"({"relayOrigin":"https://u:p@relay.test"})"); },
         "Invalid relay enrollment."},
    };
    for (const auto& c : cases) {
        c.make();
        auto result = grant();
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        // symlink_status counts a link as present even when following it would not; every refusal
        // must leave the file where it was.
        EXPECT_TRUE(std::filesystem::symlink_status(grant_file).type() != std::filesystem::file_type::not_found)
            << c.name << ": the file must stay";
        // remove_all also clears the directory case.
        std::filesystem::remove_all(grant_file);
    }
    // A 4096-byte grant is still accepted.
    write_grant(kGrant + std::string(4096 - kGrant.size(), ' '));
    EXPECT_TRUE(grant());
}

TEST(VaultLocked, LockedKeyringIsUnavailableNotEmpty) {
    if (!PrivateKeyring::ensure()) GTEST_SKIP() << "no private Secret Service (dbus-daemon, gnome-keyring)";
    // The threadsafe style runs the child by re-executing the test binary, so the child starts its
    // own keyring.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a child process with its own keyring (the test body runs again there, starting one):
    // locking it must not disturb other tests.
    EXPECT_EXIT(
        {
            // _exit: the verdict is the exit code alone, not what runs at exit in this child.
            auto verdict = [](int code) {
                // The child's keyring is stopped before exiting, since _exit runs no cleanup.
                PrivateKeyring::stop();
                _exit(code);
            };
            if (!PrivateKeyring::ensure()) verdict(1);
            Vault vault(platform::system_credential_store(kVaultService, std::chrono::milliseconds(3000)));
            if (!remote_save(vault, "{}")) verdict(2);
            if (!PrivateKeyring::lock_login()) verdict(3);
            auto stored = remote_load(vault);
            if (stored || stored.error() != "OS credential storage unavailable.") verdict(4);
            auto missing = vault.store.lock().value()->get()->load("no-such-account");
            if (missing) verdict(5);
            verdict(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// With a 300 ms limit on a bus that never answers, the first call must fail as unavailable, and a
// second call must fail without queueing behind the first.
TEST(VaultHung, ASilentServiceIsCutByTheTimeLimit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // A bus socket that accepts connections and never answers.
            auto path = std::filesystem::temp_directory_path() / ("korvane-silent-" + *new_uuid());
            int listener = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 8) != 0)
                _exit(2);
            // NOLINTNEXTLINE(concurrency-mt-unsafe): the death test's child
            setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path.string()).c_str(), 1);
            auto credentials = platform::system_credential_store(kVaultService, std::chrono::milliseconds(300));
            auto first = credentials->load(kStateAccount);
            if (first || first.code() != FailureCode::unavailable) _exit(3);
            // The first call still hangs: the next one fails at once instead of queueing.
            auto second = credentials->save(kStateAccount, "{}");
            if (second) _exit(4);
            std::filesystem::remove(path);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
