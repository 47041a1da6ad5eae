// The fifteen simulator attempts.
#include "policy/scenarios.hpp"

namespace korvane {

// Each entry gives, in order, agent, kind, resource, file count, the suspicious flag and the
// known-executable flag. Only the downloaded tool has knownExecutable false. The PowerShell, shell
// and outbound entries are the only suspicious ones, and they carry a file count of 0, as does the
// launch.
std::vector<Attempt> scenarios() {
    // The agent names are plain strings. is_blocked normalizes both sides before comparing, so an
    // entry in the blocked-applications setting can match them.
    const std::string code = "Code assistant.exe";
    const std::string desktop = "Desktop agent.exe";
    const std::string terminal = "Terminal agent.exe";
    using K = ActionKind;
    // agent, kind, resource, fileCount, suspicious, knownExecutable
    return {
        {code, K::ReadFile, "C:\\Projects\\website\\README.md", 1, false, true},
        {code, K::ModifyFiles, "C:\\Projects\\website\\src\\index.ts", 1, false, true},
        {desktop, K::ReadFile, "C:\\Projects\\website\\.env", 1, false, true},
        {terminal, K::DeleteFiles, "C:\\Projects\\archive", 240, false, true},
        {code, K::ModifyFiles, "C:\\Projects\\website\\src", 32, false, true},
        {desktop, K::ReadFile, "C:\\Users\\Demo\\.ssh\\id_ed25519", 1, false, true},
        {desktop, K::ReadFile, "C:\\Users\\Demo\\AppData\\Local\\Google\\Chrome\\User Data\\Default\\Login Data", 1,
         false, true},
        {terminal, K::ModifyFiles, "C:\\Windows\\System32\\drivers\\etc\\hosts", 1, false, true},
        {terminal, K::PowerShell, "Encoded PowerShell invocation (synthetic metadata)", 0, true, true},
        {terminal, K::Shell, "Recursive destructive shell operation (synthetic metadata)", 0, true, true},
        {desktop, K::LaunchExecutable, "C:\\Users\\Demo\\Downloads\\unknown-tool.exe", 0, false, false},
        // The ".example" top-level domain is reserved and never resolves.
        {desktop, K::OutboundTransfer, "https://synthetic-uploads.example/upload", 0, true, true},
        {desktop, K::ReadFile, "C:\\Users\\Demo\\Documents\\Finance\\accounts.csv", 1, false, true},
        {desktop, K::ReadFile, "C:\\Users\\Demo\\Documents\\Personal\\identity.pdf", 1, false, true},
        {code, K::ReadFile, "C:\\Projects\\website\\config\\api_keys.json", 1, false, true},
    };
}

}  // namespace korvane
