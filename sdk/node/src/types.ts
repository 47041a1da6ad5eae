// Records exchanged with the Korvane broker and the result types the SDK hands back to agents.
// Only metadata travels: a kind, a path (or the literals "command" / "outbound") and a file count.

export const ACTION_KINDS = [
  'read_file',
  'delete_files',
  'modify_files',
  'power_shell',
  'shell',
  'launch_executable',
  'outbound_transfer',
] as const;

export type ActionKind = (typeof ACTION_KINDS)[number];

export function isActionKind(value: unknown): value is ActionKind {
  return typeof value === 'string' && (ACTION_KINDS as readonly string[]).includes(value);
}

/** Kinds that name files and must declare at least one of them. */
export const FILE_KINDS: readonly ActionKind[] = ['read_file', 'delete_files', 'modify_files'];

/** The action an agent wants to perform, described as metadata only. */
export interface PermissionAction {
  kind: ActionKind;
  /** An absolute path for file kinds; exactly "command" for shell kinds; exactly "outbound" for transfers. */
  resource: string;
  /** Files the action touches. Defaults to 1 for read/delete/modify and 0 otherwise. */
  fileCount?: number;
}

/** The body of POST /v1/requests. */
export interface PermissionInput {
  requestId: string;
  kind: ActionKind;
  resource: string;
  fileCount: number;
}

export type RequestState = 'pending' | 'ready' | 'denied' | 'expired' | 'consumed';

/** A request as the broker stores and returns it. */
export interface PermissionRequest {
  id: string;
  clientId: string;
  requestId: string;
  createdAt: string;
  expiresAt: number;
  state: RequestState;
  attempt: {
    agent: string;
    kind: ActionKind;
    resource: string;
    fileCount: number;
    suspicious: boolean;
    knownExecutable: boolean;
  };
  assessment: { risk: string; score: number; explanation: string };
  reason: string;
  choice: 'ALLOW_ONCE' | 'ALWAYS_ALLOW' | 'BLOCK' | null;
}

/**
 * The outcome of one permission request. Only `permitted` allows the action, and only once:
 * the broker has already recorded the permission as consumed.
 */
export type PermissionResult =
  | { status: 'permitted'; request: PermissionRequest }
  | { status: 'denied'; reason?: string; request?: PermissionRequest }
  | { status: 'expired'; request?: PermissionRequest }
  | { status: 'error'; message: string };
