// The line protocol of the broker harness that client test suites drive: the endpoint line, and
// one answer line per command. Requests are placed through the same database file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "broker/lifecycle.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"

using namespace korvane;
using namespace korvane::broker;

namespace {

// Starts the harness binary as a child process for each test and speaks its line protocol through
// two pipes: commands go out on in_, answers come back on out_. The harness gets dir_ as its only
// argument, and the test opens dir_/protection.db itself, so both sides work on the same file.
class Harness : public ::testing::Test {
protected:
    void SetUp() override {
        const std::filesystem::path binary = KORVANE_BINARY_DIR "/tests/harness/korvane_broker_harness";
        // Built with this suite; a missing harness is a broken build, never a reason to skip.
        ASSERT_TRUE(std::filesystem::exists(binary)) << binary << " is missing";
        // A fresh uuid keeps the folder private to this run. It is passed to the harness rather
        // than created here.
        dir_ = std::filesystem::temp_directory_path() / ("korvane-harness-" + *new_uuid());
        // to_child carries commands to the child's standard input, and from_child carries its
        // answers back.
        int to_child[2], from_child[2];
        ASSERT_EQ(pipe(to_child), 0);
        ASSERT_EQ(pipe(from_child), 0);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        // In the child, the pipe ends are moved onto descriptors 0 and 1. Its copy of the write
        // end is closed so that closing in_ in the parent is the only writer left, and the harness
        // then sees end of input.
        if (pid_ == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            close(to_child[1]);
            close(from_child[0]);
            execl(binary.c_str(), binary.c_str(), dir_.c_str(), static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit skips the atexit handlers and stdio buffers the
            // child inherited from the test process. finish() would then report 127.
            _exit(127);
        }
        // The parent drops the child's ends, so end of file on out_ arrives once the child exits.
        close(to_child[0]);
        close(from_child[1]);
        in_ = fdopen(to_child[1], "w");
        out_ = fdopen(from_child[0], "r");
    }
    // Closing in_ tells the harness to end, and waitpid then reaps it. After finish() has already
    // done this, pid_ is -1 and the block is skipped.
    void TearDown() override {
        if (pid_ > 0) {
            if (in_) fclose(in_);
            int status = 0;
            waitpid(pid_, &status, 0);
            if (out_) fclose(out_);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string line() {
        char buffer[4096];
        // "<end>" stands for a closed or failed stream, so a test compares it like any other
        // answer.
        if (!fgets(buffer, sizeof buffer, out_)) return "<end>";
        std::string s(buffer);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    std::string ask(const std::string& command) {
        fputs((command + "\n").c_str(), in_);
        // The stream is buffered: without the flush the command would not reach the child, and
        // line() would wait forever.
        fflush(in_);
        return line();
    }
    int finish() {
        fclose(in_);
        in_ = nullptr;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        // The harness's exit code, or -1 when it did not exit normally, for example when a signal
        // ended it.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::filesystem::path dir_;
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

TEST_F(Harness, LineProtocol) {
    // The harness prints the endpoint object before it reads any command.
    const std::string first = line();
    auto endpoint = parse_json(first);
    ASSERT_TRUE(endpoint) << first;
    std::vector<std::string> keys;
    for (const auto& [key, value] : endpoint->items()) keys.push_back(key);
    // rfind with position 0 is a starts-with check.
    EXPECT_EQ(first.rfind(R"({"endpoint":"http://127.0.0.1:)", 0), 0u) << first;
    // The prefix {"endpoint":" takes indices 0 to 12, so the first quote from index 13 closes the
    // endpoint value. The token member must begin exactly there.
    EXPECT_EQ(first.find(R"(","token":")"), first.find('"', 13)) << "members in order: endpoint, token, clientId";
    const std::string token = endpoint->at("token");
    const std::string client_id = endpoint->at("clientId");
    EXPECT_EQ(token.size(), 64u);
    EXPECT_TRUE(parse_uuid(client_id));

    EXPECT_EQ(ask("pending"), "[]");
    std::string id;
    {
        // A second connection from the test process places the request. Its scope closes it before
        // the next command.
        auto store = Store::open(dir_ / "protection.db");
        ASSERT_TRUE(store) << store.error();
        auto client = authenticate(*store, token);
        ASSERT_TRUE(client) << client.error();
        EXPECT_EQ(client->id, client_id);
        // A .env resource stays pending, so it shows up in the harness's pending list.
        PermissionInput in{*new_uuid(), ActionKind::ReadFile, "/Users/demo/.env", 1};
        auto r = submit_permission(*store, *client, in, now_ms());
        ASSERT_TRUE(r) << r.error();
        id = r->id;
    }
    EXPECT_EQ(ask("pending"), "[\"" + id + "\"]");
    EXPECT_EQ(ask("decide " + *new_uuid() + " BLOCK"), "Request not found.");
    EXPECT_EQ(ask("decide " + id + " ALLOW_ONCE"), "ok");
    // The first decision consumed the pending state, so a second decision on the same request is
    // refused.
    EXPECT_EQ(ask("decide " + id + " BLOCK"), "Only a pending, unexpired request can be decided.");
    EXPECT_EQ(ask("pending"), "[]");
    EXPECT_EQ(ask(R"(settings {"protectedFolders":[],"trustedApplications":[],"blockedApplications":[],)"
                  R"("protectionLevel":"strict"})"),
              "ok");
    // An invalid policy comes back as the validation sentence with a line prefix, instead of "ok".
    EXPECT_EQ(
        ask(R"(settings {"protectedFolders":["Documents"],"trustedApplications":[],"blockedApplications":[],)"
            R"("protectionLevel":"strict"})"),
        "Line 1: Protected folders must be absolute paths, such as /home/you/Finance or ~/Finance, without . or .. "
        "segments.");
    EXPECT_EQ(ask("stop"), "ok");
    // After a restart the endpoint changes but the token stays the same.
    const std::string again = ask("start");
    auto restarted = parse_json(again);
    ASSERT_TRUE(restarted) << again;
    EXPECT_NE(restarted->at("endpoint"), endpoint->at("endpoint"));
    EXPECT_EQ(restarted->at("token"), token);
    EXPECT_EQ(ask("start"), "Integration service is already running.");
    EXPECT_EQ(finish(), 0);
}

}  // namespace
