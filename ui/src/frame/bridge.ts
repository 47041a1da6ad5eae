// The bridge to the desktop shell: the command client and one typed function per command. It is
// the only code that talks to the shell. A call posts {"cmd", "args"} as JSON text; the shell
// answers with the result's JSON text or rejects with an Error whose message is the user-facing
// sentence.
import type { Choice, Settings, Snapshot } from './types';
import type { Enrollment, IntegrationAllowRule, LiveSnapshot, MonitoringConfig, SuggestedFolder } from './liveTypes';

export const DESKTOP_ONLY_MESSAGE = 'The local security database is only available in the desktop application.';

interface KorvaneBridge {
  postMessage(text: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { korvane?: KorvaneBridge } };
  }
}

function bridge(): KorvaneBridge | undefined {
  const handler = typeof window === 'undefined' ? undefined : window.webkit?.messageHandlers?.korvane;
  return handler && typeof handler.postMessage === 'function' ? handler : undefined;
}

/** True when the page runs inside the desktop shell. */
export function insideDesktopShell(): boolean {
  return bridge() !== undefined;
}

function messageOf(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === 'string') return failure;
  if (failure && typeof failure === 'object' && 'message' in failure) {
    return String((failure as { message: unknown }).message);
  }
  return String(failure);
}

/**
 * Sends one named command with its JSON arguments and resolves with the parsed result.
 * Rejects with an Error carrying the core's sentence unchanged.
 */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = bridge();
  if (!handler) throw new Error(DESKTOP_ONLY_MESSAGE);
  let reply: unknown;
  try {
    reply = await handler.postMessage(JSON.stringify({ cmd, args }));
  } catch (failure) {
    throw new Error(messageOf(failure));
  }
  if (typeof reply !== 'string') return reply as T;
  try {
    return JSON.parse(reply) as T;
  } catch {
    throw new Error('The desktop application sent an unreadable answer.');
  }
}

// Dashboard commands: each returns the new Snapshot.
export const getSnapshot = () => invoke<Snapshot>('get_snapshot');
export const runSimulation = () => invoke<Snapshot>('run_simulation');
export const decideEvent = (id: string, choice: Choice) => invoke<Snapshot>('decide_event', { id, choice });
export const saveSettings = (settings: Settings) => invoke<Snapshot>('save_settings', { settings });
export const clearAllowRules = () => invoke<Snapshot>('clear_allow_rules');

export const NOTICES = {
  run_simulation: '15 synthetic actions checked. No real actions were performed.',
  decide_event: 'Simulated decision saved.',
  save_settings: 'Settings saved locally.',
  clear_allow_rules: 'All allow exceptions revoked.',
} as const;

// Live commands: the broker, the monitor and the one live read.
export const getLiveSnapshot = () => invoke<LiveSnapshot>('get_live_snapshot');
export const setIntegrationService = (enabled: boolean) => invoke<null>('set_integration_service', { enabled });
export const enrollIntegration = (name: string) => invoke<Enrollment>('enroll_integration', { name });
export const revokeIntegration = (id: string) => invoke<null>('revoke_integration', { id });
export const decidePermission = (id: string, choice: Choice) => invoke<null>('decide_permission', { id, choice });
export const clearIntegrationRules = () => invoke<null>('clear_integration_rules');
export const listIntegrationRules = () => invoke<IntegrationAllowRule[]>('list_integration_rules');
export const revokeIntegrationRule = (rule: IntegrationAllowRule) =>
  invoke<null>('revoke_integration_rule', {
    clientId: rule.clientId,
    kind: rule.kind,
    resource: rule.resource,
    fileCount: rule.fileCount,
  });
export const setMonitoring = (enabled: boolean) => invoke<null>('set_monitoring', { enabled });
export const saveMonitoringConfig = (config: MonitoringConfig) => invoke<null>('save_monitoring_config', { config });

// Folder helpers: the well-known sensitive folders that exist here, and the native folder chooser
// (resolves with the chosen absolute path, or null when the user cancelled).
export const listSensitiveFolders = () => invoke<SuggestedFolder[]>('list_sensitive_folders');
export const chooseFolder = () => invoke<string | null>('choose_folder');
