// The command dispatcher on a real protection.db: lookup, strict argument decoding before any
// handler runs, answers as JSON text or sentences, the poisoned store lock, and asynchronous
// commands answered through the main thread.
#include "shell/dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "policy/records.hpp"
#include "result_check.hpp"
#include "shell/core_commands.hpp"
#include "shell/dispatch_fixture.hpp"
#include "store/store.hpp"

using namespace korvane;
using namespace korvane::shell;

namespace {

using korvane::shell::testing::Dispatch;

// Settings are turned into JSON text with the same to_json and dump the answers use. Messages
// built from it therefore carry exactly the encoding the decoder expects.
std::string settings_text(const Settings& s) { return dump(s.to_json()); }

TEST_F(Dispatch, FirstSnapshotHasDefaultSettingsAndNoEvents) {
    Json snap = ok_json(R"({"cmd":"get_snapshot","args":{}})");
    // The parsed answers are compared as Json values, so member order does not matter here. Exact
    // text and order are checked separately two statements below.
    EXPECT_EQ(snap, Json::parse(dump(Snapshot{{}, default_settings(), 0}.to_json())));
    // A command without arguments may also come without "args".
    EXPECT_EQ(ok_json(R"({"cmd":"get_snapshot"})"), snap);
    // The answer is compact JSON with the members in declaration order.
    EXPECT_EQ(*call(R"({"cmd":"get_snapshot"})"), dump(Snapshot{{}, default_settings(), 0}.to_json()));
}

TEST_F(Dispatch, MessagesThatNameNoKnownCommandAreRefused) {
    // Names are matched exactly, so a different letter case is just another unknown command.
    EXPECT_EQ(refusal(R"({"cmd":"drop_everything","args":{}})"), "Unknown command \"drop_everything\".");
    EXPECT_EQ(refusal(R"({"cmd":"GET_SNAPSHOT"})"), "Unknown command \"GET_SNAPSHOT\".");
    EXPECT_EQ(refusal(R"({"args":{}})"), "The command message names no command.");
    // A "cmd" member that is not a string is treated like a missing one.
    EXPECT_EQ(refusal(R"({"cmd":7})"), "The command message names no command.");
    EXPECT_EQ(refusal(R"(["get_snapshot"])"), "The command message must be a JSON object.");
    // The text stops right after the colon. The parser's own message is appended after the
    // dispatcher's prefix.
    EXPECT_EQ(refusal("{\"cmd\":"), "The command message could not be read: The JSON text is malformed at byte 8.");
    EXPECT_EQ(refusal(R"({"cmd":"get_snapshot","args":[]})"),
              "The arguments of get_snapshot could not be read: expected an object of arguments.");
}

TEST_F(Dispatch, BadArgumentsAreRefusedBeforeTheStoreChanges) {
    Json simulated = ok_json(R"({"cmd":"run_simulation"})");
    // Each simulation run adds fifteen events. The first one's id is used for the decide_event
    // cases.
    ASSERT_EQ(simulated["events"].size(), 15u);
    const std::string id = simulated["events"][0]["id"];
    Settings extra_ok = default_settings();

    struct Case {
        std::string message;
        std::string cause;
    };
    const std::string good_settings = settings_text(default_settings());
    std::string extra = good_settings;
    // extra.size() - 1 is the position of the closing brace of the dumped settings object. The
    // insert turns {…} into {…,"autoApprove":true}, so the object gains one member the decoder
    // does not know.
    extra.insert(extra.size() - 1, R"(,"autoApprove":true)");
    // Each cause is prefixed with "The arguments of " at the comparison below. Choice values are
    // case-sensitive, so "allow_once" fails where "ALLOW_ONCE" is accepted.
    const std::vector<Case> cases{
        {R"({"cmd":"decide_event","args":{"id":")" + id + R"(","choice":"allow_once"}})",
         R"(decide_event could not be read: member "choice": "allow_once" is not an allowed value.)"},
        {R"({"cmd":"decide_event","args":{"id":")" + id + R"("}})",
         R"(decide_event could not be read: member "choice" is missing.)"},
        {R"({"cmd":"decide_event","args":{"id":42,"choice":"BLOCK"}})",
         R"(decide_event could not be read: member "id": expected a string but found an integer.)"},
        {R"({"cmd":"save_settings","args":{"settings":)" + extra + "}}",
         R"(save_settings could not be read: member "settings": member "autoApprove" is not allowed.)"},
        {R"({"cmd":"save_settings","args":{"settings":{"protectedFolders":[],"trustedApplications":[],"blockedApplications":[]}}})",
         R"(save_settings could not be read: member "settings": member "protectionLevel" is missing.)"},
        {R"({"cmd":"save_settings","args":{"settings":{"protectedFolders":[],"trustedApplications":[],"blockedApplications":[],"protectionLevel":"Strict"}}})",
         R"(save_settings could not be read: member "settings": member "protectionLevel": "Strict" is not an allowed value.)"},
        {R"({"cmd":"save_settings","args":{}})", R"(save_settings could not be read: member "settings" is missing.)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(c.message), "The arguments of " + c.cause) << c.message;
    }
    // Nothing changed: the event is still undecided and the settings are the defaults.
    EXPECT_EQ(ok_json(R"({"cmd":"get_snapshot"})"), simulated);
    // The snapshot was compared equal to the one taken right after the simulation, so the first
    // event's choice is still null.
    EXPECT_TRUE(simulated["events"][0]["userChoice"].is_null());
}

TEST_F(Dispatch, CoreCommandsAnswerWithTheNewSnapshotOrTheOperationsSentence) {
    Json first = ok_json(R"({"cmd":"run_simulation","args":{}})");
    const std::string id = first["events"][0]["id"];
    Json decided = ok_json(R"({"cmd":"decide_event","args":{"id":")" + id + R"(","choice":"BLOCK"}})");
    EXPECT_EQ(decided["events"][0]["userChoice"], "BLOCK");
    // A second decision on the same event is refused, not overwritten.
    EXPECT_EQ(refusal(R"({"cmd":"decide_event","args":{"id":")" + id + R"(","choice":"BLOCK"}})"),
              "This event already has a user decision. Run another simulation to check a new attempt.");
    EXPECT_EQ(refusal(R"({"cmd":"decide_event","args":{"id":"no-such-event","choice":"ALLOW_ONCE"}})"),
              "Event not found.");

    // A well-formed settings object that breaks a rule gets the validation sentence unchanged.
    Settings relative = default_settings();
    // The object is well-formed, so it passes decoding. It then reaches validation, whose own
    // sentence the dispatcher must pass through unchanged.
    relative.protected_folders = {"Documents/private"};
    auto rule = relative.validate();
    ASSERT_FALSE(rule);
    EXPECT_EQ(refusal(R"({"cmd":"save_settings","args":{"settings":)" + settings_text(relative) + "}}"),
              error_of(rule));
    EXPECT_EQ(ok_json(R"({"cmd":"get_snapshot"})"), decided) << "a refused save changes nothing";

    // A second run adds fifteen more events and the answer lists all thirty.
    EXPECT_EQ(ok_json(R"({"cmd":"run_simulation"})")["events"].size(), 30u);

    Settings strict = default_settings();
    // The enum value is written as the lowercase string "strict" in the answer's settings.
    strict.protection_level = ProtectionLevel::Strict;
    Json saved = ok_json(R"({"cmd":"save_settings","args":{"settings":)" + settings_text(strict) + "}}");
    EXPECT_EQ(saved["settings"]["protectionLevel"], "strict");
    Json cleared = ok_json(R"({"cmd":"clear_allow_rules"})");
    EXPECT_EQ(cleared["allowRuleCount"], 0);
}

TEST_F(Dispatch, PoisonedStoreLockGivesTheFixedSentenceForEveryCoreCommand) {
    Json simulated = ok_json(R"({"cmd":"run_simulation"})");
    const std::string id = simulated["events"][0]["id"];
    // Once the lock is poisoned, every core command gets the same sentence, the read-only
    // get_snapshot included.
    app_.store->poison();
    for (const std::string& message : std::vector<std::string>{
             R"({"cmd":"get_snapshot"})", R"({"cmd":"run_simulation"})",
             R"({"cmd":"decide_event","args":{"id":")" + id + R"(","choice":"ALLOW_ONCE"}})",
             R"({"cmd":"save_settings","args":{"settings":)" + settings_text(default_settings()) + "}}",
             R"({"cmd":"clear_allow_rules"})"}) {
        EXPECT_EQ(refusal(message), "Local storage is unavailable. Restart the application.") << message;
    }
}

TEST_F(Dispatch, AnAbortedStoreOperationPoisonsTheLockForLaterCommands) {
    std::vector<Command> table = command_table();
    // A throwing store operation is added to a copy of the table, so the default table used by
    // later calls stays unchanged.
    table.push_back(main_command<NoArgs>("explode", [](CommandContext& c, const NoArgs&) -> Result<void> {
        return with_store(c.app, [](Store&) -> Result<void> { throw std::runtime_error("internal fault"); });
    }));
    // The store answers normally before the fault, so the later refusal can only come from the
    // aborted operation.
    EXPECT_TRUE(call(R"({"cmd":"get_snapshot"})"));
    auto aborted = call(R"({"cmd":"explode"})", table);
    ASSERT_FALSE(aborted);
    // The exception does not escape dispatch. It becomes the kCommandAborted failure as the
    // command's answer.
    EXPECT_EQ(error_of(aborted), kCommandAborted);
    // The default table's get_snapshot is now refused, so the aborted operation left the lock
    // poisoned.
    EXPECT_EQ(refusal(R"({"cmd":"get_snapshot"})"), "Local storage is unavailable. Restart the application.");
}

TEST_F(Dispatch, AsyncCommandsRunOffTheMainThreadAndAnswerThroughIt) {
    struct EchoArgs {
        bool enabled = false;
        // Decodes through ObjectReader, so a non-boolean "enabled" yields the decoder's typed
        // message.
        static Result<EchoArgs> read(const Json& json) {
            KORVANE_ASSIGN(auto reader, ObjectReader::open(json));
            EchoArgs args;
            KORVANE_ASSIGN(args.enabled, reader.get<bool>("enabled"));
            return args;
        }
    };
    const auto main_id = std::this_thread::get_id();
    // Atomic because the handler writes it on another thread while this thread reads it later.
    std::atomic<bool> ran_elsewhere{false};
    std::vector<Command> table{
        async_command<EchoArgs>("echo", [&](CommandContext&, EchoArgs args, const Respond& respond) {
            // Records whether the handler ran on a thread other than the test's. The test's thread
            // stands in for the main thread.
            ran_elsewhere = std::this_thread::get_id() != main_id;
            respond(dump(OJson(args.enabled)));
        })};

    // Decoding still happens first, on the calling thread.
    std::optional<Answer> refused;
    // A bad argument is answered during this dispatch call, before any handler runs or any task is
    // queued.
    dispatch(table, context_, R"({"cmd":"echo","args":{"enabled":"yes"}})", [&](Answer a) { refused = std::move(a); });
    ASSERT_TRUE(refused && !*refused);
    EXPECT_EQ(refused->error(),
              "The arguments of echo could not be read: member \"enabled\": expected a boolean but found a string.");

    std::optional<Answer> answer;
    // With valid arguments the handler runs elsewhere and hands its answer to the posting
    // function, which queues it instead of answering directly.
    dispatch(table, context_, R"({"cmd":"echo","args":{"enabled":true}})", [&](Answer a) { answer = std::move(a); });
    // The answer waits in the main thread's queue until the loop runs it.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard lock(main_mutex_);
            if (!main_queue_.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Even with the task queued, nothing is answered until the main thread runs it.
    EXPECT_FALSE(answer.has_value());
    std::function<void()> task;
    {
        std::lock_guard lock(main_mutex_);
        // Exactly one task is queued: the respond call, not the handler itself.
        ASSERT_EQ(main_queue_.size(), 1u);
        task = std::move(main_queue_.front());
        main_queue_.pop_front();
    }
    task();
    ASSERT_TRUE(answer && *answer);
    // dump of the boolean true is the JSON text "true".
    EXPECT_EQ(**answer, "true");
    EXPECT_TRUE(ran_elsewhere);
}

}  // namespace
