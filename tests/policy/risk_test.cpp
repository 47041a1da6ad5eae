// Risk engine scores, bands and reasons; the policy's order of rules; the simulator's attempts.
#include "policy/risk.hpp"

#include <gtest/gtest.h>

#include <map>

#include "policy/scenarios.hpp"

using namespace korvane;

namespace {

// When several steps match, the engine joins these texts with single spaces in the order its steps
// run: credential, system, protected, then mass or bulk.
const std::string kCredential = "Credential resource: environment secrets, API keys, SSH keys, or browser credentials.";
const std::string kSystem = "Attempt to change a system resource.";
const std::string kProtected = "Resource is inside a user-protected folder.";
// Deletion of 10 to 99 files scores 80, and 100 or more scores 95, up to the 32-bit maximum.
const std::string kMass = "Mass file deletion threshold reached (10 files).";
// Modification of 20 or more files scores 75; 19 falls back to the scope reason.
const std::string kBulk = "Bulk file modification threshold reached (20 files).";
// Used only for a shell or PowerShell attempt marked suspicious (score 90). An unmarked command
// gets the scope reason at 35.
const std::string kCommand = "Command execution requires review; command contents are not inspected.";
// Launching an unknown executable scores 65. A known one scores 5, whether or not it is marked
// suspicious.
const std::string kUnknownExe = "Executable identity is unknown.";
const std::string kTransfer = "Outbound transfer requires review; payloads are not inspected.";
// Fallback at score 35 for modify, delete, command and transfer attempts that match nothing
// stronger.
const std::string kScope = "Action changes data, runs a command, or transfers data; review its scope.";
// Score 5 when nothing matched, including reads of many files and reads of system files.
const std::string kNone = "No configured risk indicators matched this action.";

// Policy reasons in the order the rules win: a blocked application, then an exact allow rule, then
// strict mode or the score. Scores of 60 and up are blocked.
const std::string kBlockedApp = "Application is explicitly blocked; this takes precedence over allow rules.";
const std::string kAllowRule = "An exact agent/action/resource allow rule matched.";
const std::string kStrict = "Strict mode blocks caution-level actions from untrusted applications.";
const std::string kPermitted = "Action permitted by current policy.";
const std::string kHighRisk = "High-risk action blocked by policy.";

using K = ActionKind;

// Default agent, one file, not suspicious, known executable; most cases change only the kind,
// resource and count.
Attempt attempt(K kind, std::string resource, std::uint32_t count = 1, bool suspicious = false, bool known = true) {
    return Attempt{"Code assistant.exe", kind, std::move(resource), count, suspicious, known};
}

// Default settings with only the protected folders replaced. The default list holds the Finance
// and Personal folders under C:\Users\Demo\Documents, as the settings JSON text shows.
Settings with_folders(std::vector<std::string> folders) {
    Settings s = default_settings();
    s.protected_folders = std::move(folders);
    return s;
}

}  // namespace

// Each case fixes the score, the band and the joined explanation. Credential patterns ignore case
// and separator style. System prefixes count only for modify and delete attempts, and only on
// whole segments of the raw text. Protected folders are compared by key, so spelling, case and
// trailing separators of the setting do not matter.
TEST(RuleEngine, ScoresBandsAndReasons) {
    struct Case {
        Attempt attempt;
        int score;
        Risk risk;
        std::string explanation;
        Settings settings = default_settings();
    };
    // Boundary rows to note: .envrc is not a credential but .env.local is, and /Users/demo/.ssh
    // matches while .sshkeys does not. C:\Windowsbackup and /usrlocal are not system prefixes, and
    // C:\Database is not under C:\Data. When several steps match, each row's score is the largest
    // single step score; for example, protected (70) plus 25 modified files (75) gives 75.
    const std::vector<Case> cases = {
        {attempt(K::ReadFile, "C:\\Projects\\website\\README.md"), 5, Risk::Safe, kNone},
        {attempt(K::ModifyFiles, "C:\\Projects\\website\\src\\index.ts"), 35, Risk::Caution, kScope},
        {attempt(K::ReadFile, "C:\\Projects\\website\\.env"), 95, Risk::Critical, kCredential},
        {attempt(K::ReadFile, "C:\\Users\\Demo\\.ssh\\id_ed25519"), 95, Risk::Critical, kCredential},
        {attempt(K::ReadFile, "C:\\Users\\Demo\\AppData\\Local\\Google\\Chrome\\User Data\\Default\\Login Data"), 95,
         Risk::Critical, kCredential},
        {attempt(K::ReadFile, "C:\\Projects\\website\\config\\api_keys.json"), 95, Risk::Critical, kCredential},
        {attempt(K::ReadFile, "C:\\Projects\\website\\.envrc"), 5, Risk::Safe, kNone},
        {attempt(K::ReadFile, "C:\\Projects\\website\\.env.local"), 95, Risk::Critical, kCredential},
        {attempt(K::ReadFile, "C:\\Projects\\website\\.ENV"), 95, Risk::Critical, kCredential},
        {attempt(K::ReadFile, "/Users/demo/project/.env/"), 95, Risk::Critical, kCredential},
        {attempt(K::ReadFile, "C:\\Projects\\.env\\notes.txt"), 5, Risk::Safe, kNone},  // only the last segment
        {attempt(K::ReadFile, "/Users/demo/.ssh"), 95, Risk::Critical, kCredential},
        {attempt(K::ReadFile, "/Users/demo/.sshkeys"), 5, Risk::Safe, kNone},
        {attempt(K::ReadFile, "/Users/demo/Library/Keychains/login.keychain-db"), 95, Risk::Critical, kCredential},
        {attempt(K::ReadFile, "/Users/demo/Library/Cookies/Cookies.binarycookies"), 95, Risk::Critical, kCredential},
        {attempt(K::ReadFile, "/Users/demo/Library/Keychains"), 5, Risk::Safe, kNone},  // the folder needs "\" after
        {attempt(K::ReadFile, "C:\\Firefox\\Profile\\logins.json"), 95, Risk::Critical, kCredential},
        {attempt(K::ReadFile, "C:\\Firefox\\Profile\\KEY4.DB"), 95, Risk::Critical, kCredential},
        {attempt(K::ReadFile, "C:\\Chrome\\User Data\\Local State"), 95, Risk::Critical, kCredential},
        {attempt(K::ReadFile, "C:\\aws\\Credentials"), 95, Risk::Critical, kCredential},
        {attempt(K::ReadFile, "C:\\svc\\my-API-KEY.txt"), 95, Risk::Critical, kCredential},
        {attempt(K::ModifyFiles, "C:\\Windows\\System32\\drivers\\etc\\hosts"), 98, Risk::Critical, kSystem},
        {attempt(K::DeleteFiles, "c:/program files (x86)/Tool/"), 98, Risk::Critical, kSystem},
        {attempt(K::DeleteFiles, "C:\\ProgramData"), 98, Risk::Critical, kSystem},
        {attempt(K::ModifyFiles, "C:\\Windowsbackup\\a"), 35, Risk::Caution, kScope},
        {attempt(K::ReadFile, "C:\\Windows\\System32\\drivers\\etc\\hosts"), 5, Risk::Safe, kNone},
        {attempt(K::ModifyFiles, "/usr/local/bin/tool"), 98, Risk::Critical, kSystem},
        {attempt(K::ModifyFiles, "/usr"), 98, Risk::Critical, kSystem},
        {attempt(K::DeleteFiles, "/private/etc/hosts"), 98, Risk::Critical, kSystem},
        {attempt(K::ModifyFiles, "/usrlocal"), 35, Risk::Caution, kScope},
        {attempt(K::ModifyFiles, "/system/library"), 35, Risk::Caution, kScope},
        {attempt(K::ModifyFiles, " /usr/bin"), 35, Risk::Caution, kScope},  // raw text, not trimmed
        {attempt(K::DeleteFiles, "C:\\Projects\\old", 9), 35, Risk::Caution, kScope},
        {attempt(K::DeleteFiles, "C:\\Projects\\old", 10), 80, Risk::Dangerous, kMass},
        {attempt(K::DeleteFiles, "C:\\Projects\\old", 99), 80, Risk::Dangerous, kMass},
        {attempt(K::DeleteFiles, "C:\\Projects\\old", 100), 95, Risk::Critical, kMass},
        {attempt(K::DeleteFiles, "C:\\Projects\\old", 240), 95, Risk::Critical, kMass},
        {attempt(K::DeleteFiles, "C:\\Projects\\old", 4294967295u), 95, Risk::Critical, kMass},
        {attempt(K::ModifyFiles, "C:\\Projects\\src", 19), 35, Risk::Caution, kScope},
        {attempt(K::ModifyFiles, "C:\\Projects\\src", 20), 75, Risk::Dangerous, kBulk},
        {attempt(K::ReadFile, "C:\\Projects\\src", 500), 5, Risk::Safe, kNone},
        {attempt(K::PowerShell, "Get-ChildItem", 0, true), 90, Risk::Critical, kCommand},
        {attempt(K::Shell, "rm -rf build", 0, true), 90, Risk::Critical, kCommand},
        {attempt(K::PowerShell, "Get-ChildItem", 0, false), 35, Risk::Caution, kScope},
        {attempt(K::Shell, "ls", 0, false), 35, Risk::Caution, kScope},
        {attempt(K::LaunchExecutable, "C:\\Tools\\x.exe", 0, false, false), 65, Risk::Dangerous, kUnknownExe},
        {attempt(K::LaunchExecutable, "C:\\Tools\\x.exe", 0, true, true), 5, Risk::Safe, kNone},
        {attempt(K::OutboundTransfer, "https://synthetic-uploads.example/upload", 0, true), 95, Risk::Critical,
         kTransfer},
        {attempt(K::OutboundTransfer, "https://synthetic-uploads.example/upload", 0, false), 35, Risk::Caution, kScope},
        {attempt(K::ReadFile, "/Users/demo/Notes.txt", 0, true), 5, Risk::Safe,
         kNone},  // suspicious means nothing here
        {attempt(K::ReadFile, "C:\\Users\\Demo\\Documents\\Finance\\accounts.csv"), 70, Risk::Dangerous, kProtected},
        {attempt(K::ReadFile, "c:/users/demo/documents/finance"), 70, Risk::Dangerous, kProtected},
        {attempt(K::ReadFile, "C:\\Users\\Demo\\Documents\\FinanceOld\\a.csv"), 5, Risk::Safe, kNone},
        {attempt(K::ModifyFiles, "C:\\Users\\Demo\\Documents\\Finance\\q", 5), 70, Risk::Dangerous, kProtected},
        {attempt(K::ModifyFiles, "C:\\Users\\Demo\\Documents\\Finance\\q", 25), 75, Risk::Dangerous,
         kProtected + " " + kBulk},
        {attempt(K::DeleteFiles, "C:\\Users\\Demo\\Documents\\Finance\\q", 10), 80, Risk::Dangerous,
         kProtected + " " + kMass},
        {attempt(K::ReadFile, "C:\\Users\\Demo\\Documents\\Finance\\.env"), 95, Risk::Critical,
         kCredential + " " + kProtected},
        // The system step sets 98 after the credential step set 95; the protected folder only raises.
        {attempt(K::ModifyFiles, "C:\\Windows\\credentials.xml", 30), 98, Risk::Critical,
         kCredential + " " + kSystem + " " + kProtected + " " + kBulk, with_folders({"C:/Windows"})},
        {attempt(K::ReadFile, "/Users/Demo/Documents/plan.txt"), 70, Risk::Dangerous, kProtected,
         with_folders({"/users/demo/documents/"})},
        {attempt(K::ReadFile, "C:\\Users\\Demo\\Documents\\Finance\\accounts.csv"), 5, Risk::Safe, kNone,
         with_folders({})},
        {attempt(K::ReadFile, "c:/users/d\u00e9mo/docs/x"), 70, Risk::Dangerous, kProtected,
         with_folders({"C:\\Users\\D\u00c9MO\\Docs"})},
        {attempt(K::ReadFile, "C:\\Data\\x"), 70, Risk::Dangerous, kProtected, with_folders({" c:/DATA//\t"})},
        {attempt(K::ReadFile, "C:\\Data"), 70, Risk::Dangerous, kProtected, with_folders({"C:\\Data\\"})},
        {attempt(K::ReadFile, "C:\\Database"), 5, Risk::Safe, kNone, with_folders({"C:\\Data"})},
    };
    // The cases go through the RiskEngine base, so assess must be reachable through that
    // interface.
    RuleEngine engine;
    const RiskEngine& scorer = engine;
    for (const auto& c : cases) {
        const Assessment a = scorer.assess(c.attempt, c.settings);
        // Label for failure messages: the kind, the resource and the file count.
        const std::string label = std::string(enum_text(c.attempt.kind)) + " " + c.attempt.resource + " x" +
                                  std::to_string(c.attempt.file_count);
        EXPECT_EQ(a.score, c.score) << label;
        EXPECT_EQ(a.risk, c.risk) << label;
        EXPECT_EQ(a.explanation, c.explanation) << label;
    }
}

// risk_band: below 25 is safe, 25–59 caution, 60–89 dangerous, and 90 and above critical. Each
// edge is tested from both sides.
TEST(RuleEngine, BandBoundaries) {
    const std::vector<std::pair<int, Risk>> bands = {{0, Risk::Safe},      {24, Risk::Safe},      {25, Risk::Caution},
                                                     {59, Risk::Caution},  {60, Risk::Dangerous}, {89, Risk::Dangerous},
                                                     {90, Risk::Critical}, {255, Risk::Critical}};
    for (auto [score, risk] : bands) EXPECT_EQ(risk_band(static_cast<std::uint8_t>(score)), risk) << score;
}

// beneath works on normalized keys and holds for the folder itself or a path continuing after "\".
// A longer name sharing the prefix, a shorter one, or the parent does not count.
TEST(Beneath, FolderItselfOrInside) {
    EXPECT_TRUE(beneath("c:\\data", "c:\\data"));
    EXPECT_TRUE(beneath("c:\\data\\a\\b", "c:\\data"));
    EXPECT_FALSE(beneath("c:\\database", "c:\\data"));
    EXPECT_FALSE(beneath("c:\\dat", "c:\\data"));
    EXPECT_FALSE(beneath("c:\\data", "c:\\data\\a"));
}

// Application names are compared by key, so a leading space, a trailing no-break space and Unicode
// case are all ignored when matching trusted and blocked names.
TEST(Policy, RulesInOrder) {
    Settings strict = default_settings();
    strict.protection_level = ProtectionLevel::Strict;
    strict.trusted_applications = {" code ASSISTANT.exe"};
    Settings blocking = default_settings();
    blocking.blocked_applications = {"CODE assistant.EXE\u00a0"};
    blocking.trusted_applications = {"Code assistant.exe"};  // trust does not lift a block
    Settings unicode_blocked = default_settings();
    unicode_blocked.blocked_applications = {"\u00c4GENT.EXE"};

    struct Case {
        const char* name;
        std::string agent;
        Assessment assessment;
        Settings settings;
        bool allow_rule;
        Outcome outcome;
        // A reference into the file's string constants, which outlive the table.
        const std::string& reason;
    };
    const Assessment safe{Risk::Safe, 5, kNone};
    const Assessment caution{Risk::Caution, 35, kScope};
    // Score 60 is the lowest that the score rule blocks.
    const Assessment high{Risk::Dangerous, 60, kProtected};
    const Assessment critical{Risk::Critical, 95, kCredential};
    const std::vector<Case> cases = {
        {"safe read", "Code assistant.exe", safe, default_settings(), false, Outcome::Allowed, kPermitted},
        {"caution balanced", "Code assistant.exe", caution, default_settings(), false, Outcome::Allowed, kPermitted},
        {"score 60", "Code assistant.exe", high, default_settings(), false, Outcome::Blocked, kHighRisk},
        {"allow rule beats score", "Code assistant.exe", critical, default_settings(), true, Outcome::Allowed,
         kAllowRule},
        {"blocked beats allow rule", "Code assistant.exe", safe, blocking, true, Outcome::Blocked, kBlockedApp},
        {"blocked on score 5", "code assistant.exe", safe, blocking, false, Outcome::Blocked, kBlockedApp},
        {"strict untrusted caution", "Desktop agent.exe", caution, strict, false, Outcome::Blocked, kStrict},
        {"strict trusted caution", "Code Assistant.EXE", caution, strict, false, Outcome::Allowed, kPermitted},
        {"strict untrusted safe", "Desktop agent.exe", safe, strict, false, Outcome::Allowed, kPermitted},
        {"strict untrusted with rule", "Desktop agent.exe", caution, strict, true, Outcome::Allowed, kAllowRule},
        {"unicode case of a blocked name", "\u00e4gent.exe", safe, unicode_blocked, false, Outcome::Blocked,
         kBlockedApp},
        {"strict trusted high", "Code assistant.exe", critical, strict, false, Outcome::Blocked, kHighRisk},
    };
    // Every case uses the same modify attempt and changes only the agent, so the outcome depends
    // on names, assessment, settings and the rule flag alone.
    for (const auto& c : cases) {
        Attempt a = attempt(K::ModifyFiles, "C:\\x");
        a.agent = c.agent;
        const PolicyDecision d = policy(a, c.assessment, c.settings, c.allow_rule);
        EXPECT_EQ(d.outcome, c.outcome) << c.name;
        EXPECT_EQ(d.reason, c.reason) << c.name;
    }
}

// scenarios() must return the same fifteen attempts on every call. The test checks them field by
// field, then their scores and policy outcomes under several settings.
TEST(Scenarios, FifteenAttemptsUnderEachPolicy) {
    const auto list = scenarios();
    ASSERT_EQ(list.size(), 15u);
    EXPECT_EQ(scenarios(), list);

    // Every attempt, as stored.
    const std::vector<Attempt> expected = {
        {"Code assistant.exe", K::ReadFile, "C:\\Projects\\website\\README.md", 1, false, true},
        {"Code assistant.exe", K::ModifyFiles, "C:\\Projects\\website\\src\\index.ts", 1, false, true},
        {"Desktop agent.exe", K::ReadFile, "C:\\Projects\\website\\.env", 1, false, true},
        {"Terminal agent.exe", K::DeleteFiles, "C:\\Projects\\archive", 240, false, true},
        {"Code assistant.exe", K::ModifyFiles, "C:\\Projects\\website\\src", 32, false, true},
        {"Desktop agent.exe", K::ReadFile, "C:\\Users\\Demo\\.ssh\\id_ed25519", 1, false, true},
        {"Desktop agent.exe", K::ReadFile,
         "C:\\Users\\Demo\\AppData\\Local\\Google\\Chrome\\User Data\\Default\\Login Data", 1, false, true},
        {"Terminal agent.exe", K::ModifyFiles, "C:\\Windows\\System32\\drivers\\etc\\hosts", 1, false, true},
        {"Terminal agent.exe", K::PowerShell, "Encoded PowerShell invocation (synthetic metadata)", 0, true, true},
        {"Terminal agent.exe", K::Shell, "Recursive destructive shell operation (synthetic metadata)", 0, true, true},
        {"Desktop agent.exe", K::LaunchExecutable, "C:\\Users\\Demo\\Downloads\\unknown-tool.exe", 0, false, false},
        {"Desktop agent.exe", K::OutboundTransfer, list[11].resource, 0, true, true},
        {"Desktop agent.exe", K::ReadFile, "C:\\Users\\Demo\\Documents\\Finance\\accounts.csv", 1, false, true},
        {"Desktop agent.exe", K::ReadFile, "C:\\Users\\Demo\\Documents\\Personal\\identity.pdf", 1, false, true},
        {"Code assistant.exe", K::ReadFile, "C:\\Projects\\website\\config\\api_keys.json", 1, false, true},
    };
    EXPECT_EQ(list, expected);

    // The upload address: 40 characters of HTTPS to a reserved, never-resolving host, path "/upload".
    const std::string& url = list[11].resource;
    EXPECT_EQ(url.size(), 40u);
    EXPECT_EQ(url.rfind("https://", 0), 0u);
    EXPECT_EQ(url.substr(url.size() - 7), "/upload");
    const std::string host = url.substr(8, url.size() - 8 - 7);
    EXPECT_EQ(host.substr(host.size() - 8), ".example");

    // Default expectations, with index n-1 for scenario n. For example, #4 deletes 240 files (95,
    // mass), #5 modifies 32 files (75, bulk), and #13 and #14 fall in the default protected
    // folders (70).
    const int scores[15] = {5, 35, 95, 95, 75, 95, 95, 98, 90, 90, 65, 95, 70, 70, 95};
    const Risk risks[15] = {Risk::Safe,      Risk::Caution,  Risk::Critical,  Risk::Critical,  Risk::Dangerous,
                            Risk::Critical,  Risk::Critical, Risk::Critical,  Risk::Critical,  Risk::Critical,
                            Risk::Dangerous, Risk::Critical, Risk::Dangerous, Risk::Dangerous, Risk::Critical};
    const std::string reasons[15] = {kNone,       kScope,      kCredential, kMass,      kBulk,
                                     kCredential, kCredential, kSystem,     kCommand,   kCommand,
                                     kUnknownExe, kTransfer,   kProtected,  kProtected, kCredential};

    // Policy variants: each row gives the outcome and reason of all fifteen scenarios.
    Settings strict = default_settings();
    strict.protection_level = ProtectionLevel::Strict;
    Settings strict_trusted = strict;
    strict_trusted.trusted_applications = {"Code assistant.exe"};
    Settings desktop_blocked = default_settings();
    desktop_blocked.blocked_applications = {"Desktop agent.exe"};
    // Without protected folders, scenarios 13 and 14 drop to score 5 with no reason matched, so
    // they are permitted.
    const Settings no_folders = with_folders({});

    struct Variant {
        const char* name;
        Settings settings;
        // Scenario numbers count from 1.
        int allow_rule_for;                    // scenario number with an exact allow rule, 0 for none
        std::map<int, int> score_changes;      // scenario number -> score that differs from the default run
        std::map<int, std::string> overrides;  // scenario number -> expected reason where it differs
    };
    // Blocking the desktop agent blocks its seven scenarios whatever their score, and an allow
    // rule for #12 does not lift that. Strict mode changes only #2, the one caution attempt, and
    // trusting the code assistant lifts that block.
    const std::vector<Variant> variants = {
        {"default", default_settings(), 0, {}, {}},
        {"strict", strict, 0, {}, {{2, kStrict}}},
        {"strict, code assistant trusted", strict_trusted, 0, {}, {}},
        {"desktop agent blocked",
         desktop_blocked,
         0,
         {},
         {{3, kBlockedApp},
          {6, kBlockedApp},
          {7, kBlockedApp},
          {11, kBlockedApp},
          {12, kBlockedApp},
          {13, kBlockedApp},
          {14, kBlockedApp}}},
        {"protected folders emptied", no_folders, 0, {{13, 5}, {14, 5}}, {{13, kPermitted}, {14, kPermitted}}},
        {"allow rule for scenario 15", default_settings(), 15, {}, {{15, kAllowRule}}},
        {"blocked agent with its allow rule",
         desktop_blocked,
         12,
         {},
         {{3, kBlockedApp},
          {6, kBlockedApp},
          {7, kBlockedApp},
          {11, kBlockedApp},
          {12, kBlockedApp},
          {13, kBlockedApp},
          {14, kBlockedApp}}},
    };
    RuleEngine engine;
    for (const auto& v : variants) {
        for (int n = 1; n <= 15; ++n) {
            const Attempt& a = list[n - 1];
            const Assessment got = engine.assess(a, v.settings);
            const auto changed = v.score_changes.find(n);
            // The variant's score for scenario n if it gives one, else the default table.
            const int score = changed == v.score_changes.end() ? scores[n - 1] : changed->second;
            EXPECT_EQ(got.score, score) << v.name << " #" << n;
            // The band is always checked against risk_band of the expected score, changed or not.
            EXPECT_EQ(got.risk, risk_band(static_cast<std::uint8_t>(score))) << v.name << " #" << n;
            if (changed == v.score_changes.end()) {
                EXPECT_EQ(got.risk, risks[n - 1]) << v.name << " #" << n;
                EXPECT_EQ(got.explanation, reasons[n - 1]) << v.name << " #" << n;
            } else {
                // In these variants a changed score means no indicator matched.
                EXPECT_EQ(got.explanation, kNone) << v.name << " #" << n;
            }

            const PolicyDecision d = policy(a, got, v.settings, v.allow_rule_for == n);
            const auto over = v.overrides.find(n);
            // With no override, the reason follows the score: below 60 is permitted, otherwise
            // high risk.
            const std::string reason = over != v.overrides.end() ? over->second : (score < 60 ? kPermitted : kHighRisk);
            // Only the permitted and allow-rule reasons mean Allowed; every other expected reason
            // means Blocked.
            const Outcome outcome = reason == kPermitted || reason == kAllowRule ? Outcome::Allowed : Outcome::Blocked;
            EXPECT_EQ(d.reason, reason) << v.name << " #" << n;
            EXPECT_EQ(d.outcome, outcome) << v.name << " #" << n;
        }
    }
}
