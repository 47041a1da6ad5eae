// JSON forms of the records the core sends to and accepts from the interface.
// Member names and enumeration texts match the core's JSON exactly.

export type ProtectionLevel = 'balanced' | 'strict';
export type Risk = 'SAFE' | 'CAUTION' | 'DANGEROUS' | 'CRITICAL';
export type Outcome = 'ALLOWED' | 'BLOCKED';
export type Choice = 'ALLOW_ONCE' | 'ALWAYS_ALLOW' | 'BLOCK';
export type ActionKind =
  'read_file' | 'delete_files' | 'modify_files' | 'power_shell' | 'shell' | 'launch_executable' | 'outbound_transfer';

export const RISKS: readonly Risk[] = ['SAFE', 'CAUTION', 'DANGEROUS', 'CRITICAL'];
export const CHOICES: readonly Choice[] = ['ALLOW_ONCE', 'ALWAYS_ALLOW', 'BLOCK'];

/** The user's policy. */
export interface Settings {
  protectedFolders: string[];
  trustedApplications: string[];
  blockedApplications: string[];
  protectionLevel: ProtectionLevel;
}

/** One agent action to be judged. */
export interface Attempt {
  agent: string;
  kind: ActionKind;
  resource: string;
  fileCount: number;
  suspicious: boolean;
  knownExecutable: boolean;
}

/** The risk engine's verdict. */
export interface Assessment {
  risk: Risk;
  score: number;
  explanation: string;
}

/** One judged attempt as stored and shown. */
export interface SecurityEvent {
  id: string;
  /** RFC 3339 in UTC with the offset +00:00. */
  timestamp: string;
  attempt: Attempt;
  assessment: Assessment;
  outcome: Outcome;
  decisionReason: string;
  userChoice: Choice | null;
  simulated: boolean;
}

/** The dashboard view returned by the core commands; events are newest first. */
export interface Snapshot {
  events: SecurityEvent[];
  settings: Settings;
  allowRuleCount: number;
}

// ---------------------------------------------------------------------------
// Live records (permission broker, monitoring) are added below by the live pages.
// ---------------------------------------------------------------------------
