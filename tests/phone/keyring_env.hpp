// A private Secret Service for the credential-store tests: its own D-Bus session and an unlocked
// gnome-keyring in a temporary folder, started once per test process and ended by PID at exit.
// The process's DBUS_SESSION_BUS_ADDRESS points at it, so nothing touches a user's keyring.
#pragma once

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace korvane::phone::testing {

class PrivateKeyring {
public:
    // Starts the session once; false when the tools are missing or it did not come up.
    static bool ensure() { return instance().ready_; }
    // Ends the session now (a child process about to _exit skips static destructors).
    static void stop() { instance().end(); }
    // Runs a shell command against the private session; its exit status.
    static int run(const std::string& command) { return std::system(command.c_str()); }
    static std::string collection_locked() {
        return capture(
            "gdbus call --session --dest org.freedesktop.secrets --object-path "
            "/org/freedesktop/secrets/collection/login --method org.freedesktop.DBus.Properties.Get "
            "org.freedesktop.Secret.Collection Locked 2>/dev/null");
    }
    static bool lock_login() {
        return run("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                   "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\" "
                   ">/dev/null 2>&1") == 0;
    }

private:
    PrivateKeyring() {
        if (std::system("command -v dbus-daemon >/dev/null && command -v gnome-keyring-daemon >/dev/null && "
                        "command -v gdbus >/dev/null") != 0)
            return;
        char pattern[] = "/tmp/korvane-keyring.XXXXXX";
        if (!mkdtemp(pattern)) return;
        root_ = pattern;
        std::filesystem::create_directories(root_ / "run");
        std::filesystem::create_directories(root_ / "data");
        std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
        // A bus without service files: nothing may be activated in place of the keyring below.
        std::ofstream(root_ / "bus.conf") << "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                                             "<auth>EXTERNAL</auth><policy context=\"default\">"
                                             "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
        auto bus = capture("dbus-daemon --config-file='" + (root_ / "bus.conf").string() +
                           "' --fork --print-address=1 --print-pid=1 2>/dev/null");
        auto newline = bus.find('\n');
        if (newline == std::string::npos) return;
        address_ = bus.substr(0, newline);
        bus_pid_ = static_cast<pid_t>(std::strtol(bus.c_str() + newline + 1, nullptr, 10));
        // NOLINTNEXTLINE(concurrency-mt-unsafe): set once, before a test uses the bus
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);

        int in[2];
        if (pipe(in) != 0) return;
        keyring_pid_ = fork();
        if (keyring_pid_ == 0) {
            dup2(in[0], 0);
            // Nothing else of the test process's (a death test's status pipe above all): a test
            // that dies early must not leave its parent waiting on a pipe the keyring holds open.
            close_range(3, ~0U, 0);
            // And the keyring ends with the test process, however that ends.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // NOLINTNEXTLINE(concurrency-mt-unsafe): the child, one thread until exec
            setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
            setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);  // NOLINT(concurrency-mt-unsafe): as above
            setenv("HOME", root_.c_str(), 1);                      // NOLINT(concurrency-mt-unsafe): as above
            freopen("/dev/null", "w", stdout);
            freopen("/dev/null", "w", stderr);
            execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
                   nullptr);
            _exit(127);
        }
        close(in[0]);
        (void)!write(in[1], "korvane-test\n", 13);
        close(in[1]);
        for (int i = 0; i < 400 && !ready_; ++i) {  // up to 20 s on a busy machine
            ready_ = collection_locked().find("false") != std::string::npos;
            if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~PrivateKeyring() { end(); }
    static PrivateKeyring& instance() {
        static PrivateKeyring keyring;
        return keyring;
    }
    void end() {
        if (keyring_pid_ > 0) {
            kill(keyring_pid_, SIGTERM);
            waitpid(keyring_pid_, nullptr, 0);
        }
        if (bus_pid_ > 0) kill(bus_pid_, SIGTERM);
        keyring_pid_ = bus_pid_ = -1;
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
        root_.clear();
        ready_ = false;
    }
    static std::string capture(const std::string& command) {
        std::string out;
        if (FILE* p = popen(command.c_str(), "r")) {
            char buffer[512];
            while (std::size_t n = fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
            pclose(p);
        }
        return out;
    }

    std::filesystem::path root_;
    std::string address_;
    pid_t bus_pid_ = -1;
    pid_t keyring_pid_ = -1;
    bool ready_ = false;
};

}  // namespace korvane::phone::testing
