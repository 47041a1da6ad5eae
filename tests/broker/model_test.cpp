// Permission input validation (every refusal and its order), the JSON forms of the broker
// records, attempt conversion, the fingerprint and the token.
#include "broker/model.hpp"

#include <gtest/gtest.h>

#include "broker/fixture.hpp"
#include "core/ids.hpp"

using namespace korvane;
using namespace korvane::broker;
using korvane::broker::testing::input;

namespace {

// A well-formed request id, used wherever a row tests some other rule, because the UUID check runs
// before every other check.
const std::string kUuid = "6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
// One shared refusal for a blank resource, a resource with control characters, an over-length
// resource or an out-of-range file count.
const std::string kBasics = "Invalid resource or fileCount. Send metadata only, never secrets or prompts.";
const std::string kPath =
    "File resources require an absolute macOS path or Windows drive path without dot segments, repeated "
    "separators, wildcards, short-name aliases, or alternate streams.";
// Applies only when the kind is a file action and fileCount is zero; a path refusal is reported
// instead when the path itself is bad.
const std::string kNoFiles = "File actions must declare at least one file.";
const std::string kCommand = "Shell resource must be the literal 'command'; do not send raw commands.";
const std::string kTransfer = "Transfer resource must be 'outbound'; do not send payloads or credential-bearing URLs.";

// One table row; name is streamed into the failure message so a broken row can be told apart.
struct Case {
    std::string name;
    PermissionInput in;
    std::string expected;  // "" = accepted
};

// Folds validate's result into one string, so acceptance and every refusal text compare in a
// single EXPECT_EQ.
std::string outcome(const PermissionInput& in) {
    auto r = validate(in);
    return r ? "" : r.error();
}

// Each row changes one thing against an otherwise valid input, so the expected text shows which
// rule fired first. The first row breaks the id, the resource and the count together (2000000
// files), and only the UUID refusal comes back. "basics before path" sends a relative path with a
// newline and gets kBasics, not kPath.
TEST(Validate, EveryRuleInOrder) {
    using K = ActionKind;
    // Limits traced from the rows: "/" plus 511 'a' is 512 bytes and passes, and one more byte
    // fails. A fileCount of 1000000 passes and 1000001 fails. Blank means Unicode spaces too, and
    // NEL and DEL count as control characters. A zero count is refused for read and delete, but
    // LaunchExecutable accepts zero files and still gets the path rule. Shell and transfer
    // resources are compared exactly, with case and spaces counted, and never by the path rule.
    const std::vector<Case> cases{
        {"uuid first even when all else is wrong", input(K::Shell, "", 2000000, "not-a-uuid"),
         "requestId must be a UUID."},
        {"empty request id", input(K::ReadFile, "/a", 1, ""), "requestId must be a UUID."},
        {"spaces only", input(K::ReadFile, "   ", 1, kUuid), kBasics},
        {"unicode spaces only", input(K::ReadFile, "\u00a0\u3000 ", 1, kUuid), kBasics},
        {"tab inside", input(K::ReadFile, "/a\tb", 1, kUuid), kBasics},
        {"NEL inside", input(K::ReadFile, "/a\u0085b", 1, kUuid), kBasics},
        {"DEL inside", input(K::ReadFile, "/a\x7f", 1, kUuid), kBasics},
        {"512 bytes passes", input(K::ReadFile, "/" + std::string(511, 'a'), 1, kUuid), ""},
        {"513 bytes refused", input(K::ReadFile, "/" + std::string(512, 'a'), 1, kUuid), kBasics},
        {"1000000 files passes", input(K::DeleteFiles, "/tmp/x", 1000000, kUuid), ""},
        {"1000001 files refused", input(K::DeleteFiles, "/tmp/x", 1000001, kUuid), kBasics},
        {"basics before path", input(K::ReadFile, "relative\n", 1, kUuid), kBasics},
        {"posix path", input(K::ReadFile, "/Users/demo/notes.txt", 1, kUuid), ""},
        {"posix trailing slash", input(K::ReadFile, "/Users/demo/", 1, kUuid), ""},
        {"posix dot segment", input(K::ReadFile, "/Users/../etc", 1, kUuid), kPath},
        {"posix double slash", input(K::ReadFile, "/Users//demo", 1, kUuid), kPath},
        {"drive path backslashes", input(K::ModifyFiles, "C:\\Users\\a\\file.txt", 1, kUuid), ""},
        {"drive path forward slashes", input(K::ModifyFiles, "C:/Users/a/file.txt", 1, kUuid), ""},
        {"drive root", input(K::ReadFile, "d:\\", 1, kUuid), ""},
        {"drive letter only", input(K::ReadFile, "C:", 1, kUuid), kPath},
        {"alternate stream", input(K::ReadFile, "C:\\a\\file.txt:secret", 1, kUuid), kPath},
        {"repeated separators", input(K::ReadFile, "C:\\a\\\\b", 1, kUuid), kPath},
        {"mixed repeated separators", input(K::ReadFile, "C:\\a/\\b", 1, kUuid), kPath},
        {"short name alias", input(K::ReadFile, "C:\\PROGRA~1\\x", 1, kUuid), kPath},
        {"wildcard star", input(K::ReadFile, "C:\\a\\*.txt", 1, kUuid), kPath},
        {"wildcard question", input(K::ReadFile, "C:\\a\\?.txt", 1, kUuid), kPath},
        {"pipe", input(K::ReadFile, "C:\\a|b", 1, kUuid), kPath},
        {"dot dot segment", input(K::ReadFile, "C:\\a\\..\\b", 1, kUuid), kPath},
        {"dot segment", input(K::ReadFile, "C:/a/./b", 1, kUuid), kPath},
        {"segment ending in dot", input(K::ReadFile, "C:\\a\\b.", 1, kUuid), kPath},
        {"segment ending in space", input(K::ReadFile, "C:\\a \\b", 1, kUuid), kPath},
        {"network share", input(K::ReadFile, "\\\\server\\share\\f", 1, kUuid), kPath},
        {"relative path", input(K::ReadFile, "docs\\a.txt", 1, kUuid), kPath},
        {"launch without files", input(K::LaunchExecutable, "/Applications/Tool.app", 0, kUuid), ""},
        {"launch bad path", input(K::LaunchExecutable, "tool.exe", 0, kUuid), kPath},
        {"read without files", input(K::ReadFile, "/tmp/a", 0, kUuid), kNoFiles},
        {"delete without files", input(K::DeleteFiles, "C:\\a", 0, kUuid), kNoFiles},
        {"shell literal", input(K::Shell, "command", 0, kUuid), ""},
        {"power shell literal", input(K::PowerShell, "command", 3, kUuid), ""},
        {"shell other case", input(K::Shell, "Command", 0, kUuid), kCommand},
        {"shell leading space", input(K::PowerShell, " command", 0, kUuid), kCommand},
        {"shell raw command", input(K::Shell, "rm -rf /", 0, kUuid), kCommand},
        {"transfer literal", input(K::OutboundTransfer, "outbound", 0, kUuid), ""},
        {"transfer url", input(K::OutboundTransfer, "https://user:pw@example.com/", 0, kUuid), kTransfer},
        {"no path rule for shell", input(K::Shell, "/bin/sh", 0, kUuid), kCommand},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.in), c.expected) << c.name;
}

// validate accepts uppercase, unhyphenated, braced and urn:uuid spellings, and request_key reduces
// each one to the lowercase hyphenated form, so they all name the same request.
TEST(Validate, AcceptsEveryUuidFormAsTheSameKey) {
    const std::string canonical = "6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
    for (const std::string& form :
         {canonical, std::string("6F1C2A7E-3B4D-4E5F-8A9B-0C1D2E3F4A5B"),
          std::string("6f1c2a7e3b4d4e5f8a9b0c1d2e3f4a5b"), std::string("{6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5b}"),
          std::string("urn:uuid:6F1C2A7E-3B4D-4E5F-8A9B-0C1D2E3F4A5B")}) {
        auto in = input(ActionKind::ReadFile, "/tmp/a", 1, form);
        EXPECT_TRUE(validate(in)) << form;
        EXPECT_EQ(request_key(in), canonical) << form;
    }
    // Refused forms: one hex digit short, a brace with no closing brace, a non-hex 'g', and a
    // leading space, which shows the id is not trimmed.
    for (const char* bad : {"6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5", "{6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5b",
                            "6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5g", " 6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5b"})
        EXPECT_FALSE(validate(input(ActionKind::ReadFile, "/tmp/a", 1, bad))) << bad;
}

// The JSON reader checks shape only, not content: the id "x" parses here and would be refused
// later by validate. fileCount takes 4294967295 but refuses 4294967296, negative or fractional
// numbers. Unknown members such as prompt are refused, as are a missing member, a kind in
// uppercase and a non-string id.
TEST(PermissionInputJson, StrictReader) {
    auto ok = from_json_text<PermissionInput>(
        R"({"requestId":"x","kind":"read_file","resource":"/a","fileCount":4294967295})");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->file_count, 4294967295u);
    for (const char* bad : {
             R"({"requestId":"x","kind":"read_file","resource":"/a","fileCount":1,"prompt":"hi"})",
             R"({"requestId":"x","kind":"read_file","resource":"/a"})",
             R"({"requestId":"x","kind":"READ_FILE","resource":"/a","fileCount":1})",
             R"({"requestId":"x","kind":"read_file","resource":"/a","fileCount":-1})",
             R"({"requestId":"x","kind":"read_file","resource":"/a","fileCount":4294967296})",
             R"({"requestId":"x","kind":"read_file","resource":"/a","fileCount":1.5})",
             R"({"requestId":1,"kind":"read_file","resource":"/a","fileCount":1})",
         })
        EXPECT_FALSE(from_json_text<PermissionInput>(bad)) << bad;
}

// attempt copies agent, kind, resource and count unchanged, even a drive path for a shell kind,
// because it does not validate. It marks only PowerShell, Shell and OutboundTransfer as
// suspicious, and known_executable stays false for every kind.
TEST(Attempt, MarksCommandsAndTransfersSuspicious) {
    for (auto kind : {ActionKind::ReadFile, ActionKind::DeleteFiles, ActionKind::ModifyFiles, ActionKind::PowerShell,
                      ActionKind::Shell, ActionKind::LaunchExecutable, ActionKind::OutboundTransfer}) {
        Attempt a = attempt(input(kind, "C:\\x", 7), "Agent One");
        EXPECT_EQ(a.agent, "Agent One");
        EXPECT_EQ(a.kind, kind);
        EXPECT_EQ(a.resource, "C:\\x");
        EXPECT_EQ(a.file_count, 7u);
        EXPECT_EQ(a.suspicious,
                  kind == ActionKind::PowerShell || kind == ActionKind::Shell || kind == ActionKind::OutboundTransfer);
        EXPECT_FALSE(a.known_executable);
    }
}

// The resource key inside the fingerprint normalizes by path family. On a drive path it
// lowercases, turns '/' into '\' and drops the trailing separator, so "C:/Data/" and "c:\DATA"
// both give c:\data (escaped in the JSON array). A POSIX path keeps its case and loses only
// trailing slashes, even repeated ones.
TEST(Fingerprint, UsesTheResourceKey) {
    EXPECT_EQ(fingerprint(ActionKind::ReadFile, "C:/Data/", 3), R"(["read_file","c:\\data",3])");
    EXPECT_EQ(fingerprint(ActionKind::ReadFile, "c:\\DATA", 3), fingerprint(ActionKind::ReadFile, "C:/Data/", 3));
    EXPECT_EQ(fingerprint(ActionKind::ReadFile, "/Users/Demo/A.txt//", 1), R"(["read_file","/Users/Demo/A.txt",1])");
    EXPECT_NE(fingerprint(ActionKind::ReadFile, "/Users/Demo/A.txt", 1),
              fingerprint(ActionKind::ReadFile, "/users/demo/a.txt", 1));
}

// A token is 64 lowercase hex characters, and two calls give different values. The hash of a fixed
// input is pinned, so any change to token_hash breaks stored hashes and fails here.
TEST(Token, IsSixtyFourLowerHexAndOnlyItsHashIsKept) {
    const std::string token = *new_token();
    ASSERT_EQ(token.size(), 64u);
    for (char c : token) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << token;
    EXPECT_NE(*new_token(), token);
    EXPECT_EQ(token_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// to_json writes members in declaration order with camelCase names. State is lowercase, risk is
// uppercase, and an unset choice is written as null rather than left out.
TEST(RecordJson, PermissionRequestMembersInOrderAndRoundTrip) {
    PermissionRequest r;
    r.id = "i";
    r.client_id = "c";
    r.request_id = "k";
    r.created_at = "2026-12-16T09:00:00+00:00";
    r.expires_at = 1234;
    r.state = RequestState::Ready;
    r.attempt = attempt(input(ActionKind::ReadFile, "/a", 1), "A");
    r.assessment = Assessment{Risk::Safe, 5, "e"};
    r.reason = "why";
    EXPECT_EQ(dump(r.to_json()),
              R"({"id":"i","clientId":"c","requestId":"k","createdAt":"2026-12-16T09:00:00+00:00","expiresAt":1234,)"
              R"("state":"ready","attempt":{"agent":"A","kind":"read_file","resource":"/a","fileCount":1,)"
              R"("suspicious":false,"knownExecutable":false},"assessment":{"risk":"SAFE","score":5,"explanation":"e"},)"
              R"("reason":"why","choice":null})");
    // Choice is set before the round trip, so the reader also has to restore a non-null choice for
    // the whole record to compare equal.
    r.choice = Choice::AlwaysAllow;
    auto back = from_json_text<PermissionRequest>(dump(r.to_json()));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, r);

    // An enrollment nests the full client record and then the plain token.
    Enrollment e{IntegrationClient{"id", "Agent", "2026-12-16T09:00:00+00:00", false}, "t"};
    EXPECT_EQ(
        dump(e.to_json()),
        R"({"client":{"id":"id","name":"Agent","createdAt":"2026-12-16T09:00:00+00:00","revoked":false},"token":"t"})");
}

}  // namespace
