// Policy records: settings validation, the comparison keys, JSON forms and strict readers.
#include "policy/records.hpp"

#include <gtest/gtest.h>

#include "result_check.hpp"

using namespace korvane;

namespace {

// Expected message when any of the three lists holds more than 100 entries. The table shows it is
// reported before the contents of that list are looked at.
const char* const kLimit = "Each list is limited to 100 entries.";
// Expected message for an entry that is blank after trimming white space, longer than 512 bytes as
// typed, or holding a control character. Length is counted in bytes: 170 three-byte characters
// (510 bytes) pass, and 200 of them (600 bytes) fail.
const char* const kEntries = "Entries must contain 1\u2013512 characters without control characters.";
const char* const kDuplicates = "Remove duplicate entries.";
// Folder errors name the folder's line.
const std::string kFolderPath =
    "Protected folders must be absolute paths, such as /home/you/Finance or ~/Finance, without . or .. segments.";
// Folder-form error for the first line, which is what every case with a single bad folder expects.
const std::string kFolders = "Line 1: " + kFolderPath;
// Expected when a key appears in both the trusted and the blocked list. Keys are trimmed and
// case-folded first, so "Code Assistant.exe" and "code assistant.EXE " collide.
const char* const kBoth = "An application cannot be both trusted and blocked.";

// Builds n distinct entries, prefix0 through prefix(n-1). With an empty prefix they are the bare
// numbers "0" to "100", none of them blank.
std::vector<std::string> many(std::size_t n, const std::string& prefix) {
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

std::string repeat(const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// Settings from the three lists at the Balanced level, so each case differs only in the lists it
// is about.
Settings make(std::vector<std::string> folders, std::vector<std::string> trusted = {},
              std::vector<std::string> blocked = {}) {
    return Settings{std::move(folders), std::move(trusted), std::move(blocked), ProtectionLevel::Balanced};
}

}  // namespace

// expand_home replaces a "~" only when it is the whole entry or is followed by "/", and only in
// protected folders. The home's trailing slash is dropped, so "~" becomes "/home/ana" and "~/.ssh"
// becomes "/home/ana/.ssh".
TEST(Validate, ExpandHomeOnlyExpandsTildeFolders) {
    const auto expanded =
        expand_home(make({"~", "~/.ssh", "~ana/x", "/home/~/y", "C:\\~"}, {"~/app"}, {"~"}), "/home/ana/");
    EXPECT_EQ(expanded.protected_folders,
              (std::vector<std::string>{"/home/ana", "/home/ana/.ssh", "~ana/x", "/home/~/y", "C:\\~"}));
    EXPECT_EQ(expanded.trusted_applications, std::vector<std::string>{"~/app"});
    EXPECT_EQ(expanded.blocked_applications, std::vector<std::string>{"~"});
    // "~ana/x" stays relative and is refused, named by its line.
    EXPECT_EQ(error_of(validate(expanded)), "Line 3: " + kFolderPath);
}

// Each row gives settings and the exact first error validate reports; an empty expectation means
// valid. Rows that break several rules pin down which message wins.
TEST(Validate, CasesAndMessages) {
    struct Case {
        const char* name;
        Settings settings;
        std::string expected;  // empty: valid
    };
    // The last rows fix the order of checks. Each list in turn is checked for its size, its
    // entries and its duplicate keys, in the order protected, trusted, blocked. After that comes
    // the folder form, and the trusted/blocked conflict comes last. For example, a protected
    // duplicate is reported before the blocked list's size, and "Documents" twice gives the
    // duplicate error, not the folder error.
    const std::vector<Case> cases = {
        {"defaults", default_settings(), ""},
        {"100 entries pass", make({}, many(100, "app")), ""},
        {"101 valid entries fail", make({}, {}, many(101, "app")), kLimit},
        {"limit is checked before entries", make({}, many(101, "")), kLimit},
        {"spaces only", make({}, {"   "}), kEntries},
        {"unicode white space only", make({}, {"\u3000\u00a0"}), kEntries},
        {"512 bytes pass", make({}, {repeat("a", 512)}), ""},
        {"513 bytes fail", make({}, {repeat("a", 513)}), kEntries},
        // The length counts the entry as typed: surrounding spaces count even though keys trim them.
        {"510 bytes inside two spaces pass", make({}, {std::string(" ").append(repeat("a", 510)).append(" ")}), ""},
        {"511 bytes inside two spaces fail", make({}, {std::string(" ").append(repeat("a", 511)).append(" ")}),
         kEntries},
        {"512 bytes after an ideographic space fail", make({}, {std::string("\u3000").append(repeat("a", 510))}),
         kEntries},
        {"600 bytes in 200 characters fail", make({}, {repeat("\u20ac", 200)}), kEntries},
        {"170 three-byte characters pass", make({}, {repeat("\u20ac", 170)}), ""},
        {"tab", make({}, {"Code\tassistant"}), kEntries},
        {"next line U+0085", make({}, {"Code\u0085assistant"}), kEntries},
        {"delete U+007F", make({}, {"Code\x7f"}), kEntries},
        {"U+009F", make({}, {"Code\u009f"}), kEntries},
        {"U+00A0 inside is no control", make({}, {"Code\u00a0assistant"}), ""},
        {"duplicate keys in one list", make({"C:\\Data", "c:/data/"}), std::string("Line 2: ") + kDuplicates},
        {"duplicate by unicode case", make({}, {"\u00c4rger.exe", "\u00e4rger.exe"}), kDuplicates},
        {"same keys in different lists", make({"C:\\Data"}, {"c:/data/"}), ""},
        {"posix folder", make({"/Users/demo/Documents"}), ""},
        {"posix folder with one trailing slash", make({"/Users/demo/Documents/"}), ""},
        {"root alone", make({"/"}), kFolders},
        {"double slash", make({"/Users//demo"}), kFolders},
        {"dot segment", make({"/Users/./demo"}), kFolders},
        {"dot-dot at the end", make({"/Users/demo/.."}), kFolders},
        {"windows forward slashes", make({"C:/Users/Demo"}), ""},
        {"windows lower-case drive", make({"d:\\"}), ""},
        {"windows dot-dot", make({"c:\\Users\\..\\Windows"}), kFolders},
        {"windows dot via slash", make({"C:/Users/./Demo"}), kFolders},
        {"dotted names are not dot segments", make({"C:\\Users\\...\\.hidden"}), ""},
        {"relative", make({"Documents"}), kFolders},
        {"drive without separator", make({"C:Users"}), kFolders},
        {"UNC", make({"\\\\server\\share"}), kFolders},
        {"leading space is not a path", make({" /Users/demo"}), kFolders},
        {"trusted and blocked", make({}, {"Code Assistant.exe"}, {"code assistant.EXE "}), kBoth},
        {"duplicates before folder form", make({"Documents", "documents"}), std::string("Line 2: ") + kDuplicates},
        {"third folder named", make({"/home/ana/a", "C:\\b", "~/.ssh", "x"}), "Line 3: " + kFolderPath},
        {"empty folder named", make({"/home/ana/a", " "}), std::string("Line 2: ") + kEntries},
        // All three lists pass their entry tests before folders and the cross-list rule are checked.
        {"long blocked list after a bad folder", make({"Documents"}, {}, many(101, "x")), kLimit},
        {"protected duplicate before long blocked list", make({"C:\\a", "c:/A"}, {}, many(101, "x")),
         std::string("Line 2: ") + kDuplicates},
        {"bad folder before both lists", make({"Documents"}, {"a"}, {"A"}), kFolders},
    };
    for (const auto& c : cases) {
        auto r = validate(c.settings);
        if (c.expected.empty()) {
            // The error text is streamed only when there is no value, so a failing valid case
            // prints the unexpected message.
            EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error());
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(error_of(r), c.expected) << c.name;
        }
        // The Settings::validate member must agree with the free function on pass or fail in every
        // case.
        EXPECT_EQ(c.settings.validate().has_value(), r.has_value()) << c.name;
    }
}

// normalize trims Unicode white space at both ends, lower-cases with full Unicode mapping, turns
// "/" into "\" and drops trailing separators. "/" alone and a run of mixed separators both become
// "".
TEST(Keys, NormalizeResourceKeyAndPosixPaths) {
    const std::vector<std::pair<std::string, std::string>> normalized = {
        {"  C:/Users/Demo/Finance/  ", "c:\\users\\demo\\finance"},
        {"/", ""},
        {"\\/\\//", ""},
        {"", ""},
        {"Code Assistant.EXE ", "code assistant.exe"},
        {"\t\n/Users/Demo/\r", "\\users\\demo"},
        {"\u3000\u00c4rger/\u00d6L\u2028", "\u00e4rger\\\u00f6l"},  // ideographic space, line separator
        {"\u0085x\u00a0", "x"},                                     // NEL and no-break space are white space
        {"\u200bx", "\u200bx"},                                     // zero width space is not
        {"\u0130", "i\u0307"},                                      // full lower-casing, not the simple mapping
        {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},   // final sigma
        {"C:\\Data\\\u00c9t\u00c9/", "c:\\data\\\u00e9t\u00e9"},
    };
    for (const auto& [in, out] : normalized) EXPECT_EQ(normalize(in), out) << in;

    // A path of POSIX form keeps its case and forward slashes and loses only trailing slashes.
    // Anything else, including a POSIX path behind a leading space, gets the normalize form.
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"/Users/Demo/Notes.txt///", "/Users/Demo/Notes.txt"},
        {"/Users/Demo Files/A b/", "/Users/Demo Files/A b"},
        {"C:/Data/", "c:\\data"},
        {"///", ""},
        {"", ""},
        {" /Users/Demo", "\\users\\demo"},
    };
    for (const auto& [in, out] : keys) EXPECT_EQ(resource_key(in), out) << in;

    // valid_posix_path requires a leading "/" and at least one segment. It refuses empty, "." and
    // ".." segments, backslashes, and control characters including DEL and C1 ones such as U+0085.
    // One trailing slash, dotted names such as "..x", non-ASCII letters and U+00A0 are accepted.
    const std::vector<std::pair<std::string, bool>> paths = {
        {"/Users/demo/Documents", true},
        {"/a", true},
        {"/Users/demo/", true},
        {"/.hidden/..x", true},
        {"/", false},
        {"", false},
        {"Users/demo", false},
        {"/Users//demo", false},
        {"/Users/demo//", false},
        {"/Users/./demo", false},
        {"/..", false},
        {"/Users/.", false},
        {"/Users\\demo", false},
        {"/a\tb", false},
        {"/a\x7f", false},
        {"/a\u0085b", false},
        {"/caf\u00e9", true},
        {"/a\u00a0b", true},
    };
    for (const auto& [in, valid] : paths) EXPECT_EQ(valid_posix_path(in), valid) << in;
}

namespace {

// A parse failure counts as a test failure, but a default Json is still returned so the reader
// under test runs.
Json parse(const std::string& text) {
    auto j = parse_json(text);
    EXPECT_TRUE(j.has_value()) << text;
    return j ? *j : Json();
}

// Fields in order are agent, kind, resource, file count, suspicious and known executable, matching
// the member order of the JSON text below.
Attempt sample_attempt() {
    return Attempt{"Code assistant.exe", ActionKind::ModifyFiles, "C:\\Projects\\website\\src", 32, false, true};
}

// Every member is set except user_choice, which the JSON form writes as null.
SecurityEvent sample_event() {
    SecurityEvent e;
    e.id = "0b6c7a5e-8a63-4c43-9e9b-2f1d5c3a7b10";
    e.timestamp = "2026-12-16T09:00:00.123+00:00";
    e.attempt = sample_attempt();
    e.assessment = {Risk::Dangerous, 75, "Bulk file modification threshold reached (20 files)."};
    e.outcome = Outcome::Blocked;
    e.decision_reason = "High-risk action blocked by policy.";
    e.simulated = true;
    return e;
}

}  // namespace

// to_json writes members in declaration order, and dump prints them with no white space, so the
// whole text can be compared exactly.
TEST(RecordJson, CompactOrderedTextAndRoundTrips) {
    EXPECT_EQ(dump(default_settings().to_json()),
              R"({"protectedFolders":["C:\\Users\\Demo\\Documents\\Finance","C:\\Users\\Demo\\Documents\\Personal"],)"
              R"("trustedApplications":[],"blockedApplications":[],"protectionLevel":"balanced"})");

    const std::string attempt_text =
        R"({"agent":"Code assistant.exe","kind":"modify_files","resource":"C:\\Projects\\website\\src",)"
        R"("fileCount":32,"suspicious":false,"knownExecutable":true})";
    // attempt_text is reused inside the event text, so the nested attempt must dump exactly as a
    // standalone one does.
    EXPECT_EQ(dump(sample_attempt().to_json()), attempt_text);

    SecurityEvent event = sample_event();
    const std::string event_text =
        R"({"id":"0b6c7a5e-8a63-4c43-9e9b-2f1d5c3a7b10","timestamp":"2026-12-16T09:00:00.123+00:00","attempt":)" +
        attempt_text +
        R"(,"assessment":{"risk":"DANGEROUS","score":75,"explanation":"Bulk file modification threshold reached )"
        R"((20 files)."},"outcome":"BLOCKED","decisionReason":"High-risk action blocked by policy.",)"
        R"("userChoice":null,"simulated":true})";
    EXPECT_EQ(dump(event.to_json()), event_text);

    // from_json of the dumped text must give back an event equal to the original.
    auto back = SecurityEvent::from_json(parse(event_text));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, event);

    // A set user choice is written as a string. The snapshot carries two events, strict settings
    // with a non-ASCII blocked name, and the largest 64-bit allow-rule count.
    event.user_choice = Choice::AlwaysAllow;
    event.outcome = Outcome::Allowed;
    Settings strict{{"/Users/demo/Documents"}, {"Code assistant.exe"}, {"B\u00e4d.exe"}, ProtectionLevel::Strict};
    Snapshot snapshot{{event, sample_event()}, strict, 18446744073709551615ull};
    const std::string snapshot_text = dump(snapshot.to_json());
    EXPECT_NE(snapshot_text.find(R"("userChoice":"ALWAYS_ALLOW")"), std::string::npos);
    // The count must come out as an exact 20-digit integer and be the last member.
    EXPECT_NE(snapshot_text.find(R"(,"allowRuleCount":18446744073709551615})"), std::string::npos);
    // "events" must be the first member of the snapshot object.
    EXPECT_EQ(snapshot_text.find(R"({"events":[)"), 0u);
    auto snapshot_back = Snapshot::from_json(parse(snapshot_text));
    ASSERT_TRUE(snapshot_back.has_value()) << snapshot_back.error();
    EXPECT_EQ(*snapshot_back, snapshot);

    // Each action kind must round-trip with quotes and a non-ASCII letter in the agent, a
    // backslash in the resource, and the largest 32-bit file count.
    for (auto kind : {ActionKind::ReadFile, ActionKind::DeleteFiles, ActionKind::ModifyFiles, ActionKind::PowerShell,
                      ActionKind::Shell, ActionKind::LaunchExecutable, ActionKind::OutboundTransfer}) {
        Attempt a{"\u00c4gent \"x\"", kind, "r\\", 4294967295u, true, false};
        auto read = Attempt::from_json(parse(dump(a.to_json())));
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, a);
    }
    // enum_json returns quoted JSON text: action kinds in lower snake case and choices in upper
    // snake case.
    EXPECT_EQ(enum_json(ActionKind::ReadFile), "\"read_file\"");
    EXPECT_EQ(enum_json(Choice::AllowOnce), "\"ALLOW_ONCE\"");
}

// The Attempt and Settings readers refuse unknown members, missing members, wrong types, numbers
// out of range or not whole, and enum text that is not an exact name.
TEST(RecordJson, StrictReadersRefuseMalformedInput) {
    const std::string attempt_head = R"({"agent":"a","kind":"read_file","resource":"r",)";
    // fileCount must be a whole number from 0 to 4294967295, and "suspicious":0 shows numbers are
    // not read as booleans. "READ_FILE" fails because kind names are case-sensitive, and
    // "powershell" is not the kind's JSON name.
    const std::vector<std::string> bad_attempts = {
        attempt_head + R"("fileCount":1,"suspicious":false,"knownExecutable":true,"extra":1})",
        attempt_head + R"("fileCount":1,"suspicious":false})",
        attempt_head + R"("fileCount":4294967296,"suspicious":false,"knownExecutable":true})",
        attempt_head + R"("fileCount":-1,"suspicious":false,"knownExecutable":true})",
        attempt_head + R"("fileCount":1.5,"suspicious":false,"knownExecutable":true})",
        attempt_head + R"("fileCount":"1","suspicious":false,"knownExecutable":true})",
        attempt_head + R"("fileCount":1,"suspicious":0,"knownExecutable":true})",
        attempt_head + R"("fileCount":1,"suspicious":false,"knownExecutable":null})",
        R"({"agent":"a","kind":"READ_FILE","resource":"r","fileCount":1,"suspicious":false,"knownExecutable":true})",
        R"({"agent":"a","kind":"powershell","resource":"r","fileCount":1,"suspicious":false,"knownExecutable":true})",
        R"({"agent":7,"kind":"read_file","resource":"r","fileCount":1,"suspicious":false,"knownExecutable":true})",
        R"([])",
    };
    for (const auto& text : bad_attempts) EXPECT_FALSE(Attempt::from_json(parse(text)).has_value()) << text;

    const std::string lists = R"("protectedFolders":[],"trustedApplications":[],"blockedApplications":[])";
    // Settings are refused with an extra member, a missing member, a level in the wrong case or
    // given as a number, folder lists that are not arrays of strings, or a null document.
    const std::vector<std::string> bad_settings = {
        "{" + lists + R"(,"protectionLevel":"balanced","theme":"dark"})",
        "{" + lists + "}",
        "{" + lists + R"(,"protectionLevel":"Strict"})",
        "{" + lists + R"(,"protectionLevel":1})",
        R"({"protectedFolders":["C:\\a",3],"trustedApplications":[],"blockedApplications":[],"protectionLevel":"strict"})",
        R"({"protectedFolders":"C:\\a","trustedApplications":[],"blockedApplications":[],"protectionLevel":"strict"})",
        R"({"protectedFolders":[null],"trustedApplications":[],"blockedApplications":[],"protectionLevel":"strict"})",
        R"({"trustedApplications":[],"blockedApplications":[],"protectionLevel":"strict"})",
        R"(null)",
    };
    for (const auto& text : bad_settings) EXPECT_FALSE(Settings::from_json(parse(text)).has_value()) << text;
    // The same lists with a lower-case level read fine, so each failure above comes from the one
    // member that differs.
    auto good = Settings::from_json(parse("{" + lists + R"(,"protectionLevel":"strict"})"));
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(good->protection_level, ProtectionLevel::Strict);

    // The reader's message names the member at fault.
    auto extra = Settings::from_json(parse("{" + lists + R"(,"protectionLevel":"balanced","theme":"dark"})"));
    ASSERT_FALSE(extra.has_value());
    EXPECT_NE(error_of(extra).find("theme"), std::string::npos);
    // bad_attempts[2] carries 4294967296, one past the 32-bit range.
    auto count = Attempt::from_json(parse(bad_attempts[2]));
    ASSERT_FALSE(count.has_value());
    EXPECT_NE(error_of(count).find("fileCount"), std::string::npos);

    // Assessments and events ignore members they do not declare, but still check the ones they do.
    auto assessment = Assessment::from_json(parse(R"({"risk":"SAFE","score":5,"explanation":"x","later":true})"));
    ASSERT_TRUE(assessment.has_value());
    EXPECT_EQ(*assessment, (Assessment{Risk::Safe, 5, "x"}));
    // A score of 256, one past 255, is refused, and so is risk text in lower case.
    EXPECT_FALSE(Assessment::from_json(parse(R"({"risk":"SAFE","score":256,"explanation":"x"})")).has_value());
    EXPECT_FALSE(Assessment::from_json(parse(R"({"risk":"safe","score":5,"explanation":"x"})")).has_value());

    // The event is edited as an OJson. An unknown top-level member is ignored, but an unknown
    // userChoice text is refused.
    OJson event = sample_event().to_json();
    event["futureMember"] = 1;
    auto read = SecurityEvent::from_json(parse(dump(event)));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, sample_event());
    event["userChoice"] = "ALWAYS";
    EXPECT_FALSE(SecurityEvent::from_json(parse(dump(event))).has_value());
    event["userChoice"] = "BLOCK";
    event["attempt"]["extra"] = 1;  // the nested attempt stays strict
    EXPECT_FALSE(SecurityEvent::from_json(parse(dump(event))).has_value());
}
