// Builders of live records and a scripted stand-in for the core's live commands, for the live
// pages' unit tests and the refresh benchmark. Not part of the application bundle.
import type { ActionKind, Risk } from '../frame/types';
import type {
  IntegrationClient,
  LiveSnapshot,
  MonitorStatus,
  Observation,
  PermissionRequest,
  ProcessIdentity,
} from '../frame/liveTypes';
import { installDesktop } from './fakeDesktop';

let serial = 0;
const nextId = (prefix: string) => `${prefix}-${(serial += 1).toString().padStart(4, '0')}`;

export function makeClient(partial: Partial<IntegrationClient> = {}): IntegrationClient {
  return { id: nextId('client'), name: 'Agent', createdAt: '2026-12-16T09:00:00+00:00', revoked: false, ...partial };
}

export function makeRequest(
  partial: Partial<Omit<PermissionRequest, 'attempt'>> & {
    kind?: ActionKind;
    resource?: string;
    agent?: string;
    risk?: Risk;
  } = {},
): PermissionRequest {
  const { kind = 'read_file', resource, agent = 'Agent', risk = 'CAUTION', ...rest } = partial;
  const defaultResource =
    kind === 'shell' || kind === 'power_shell'
      ? 'command'
      : kind === 'outbound_transfer'
        ? 'outbound'
        : '/Users/me/notes.txt';
  return {
    id: nextId('request'),
    clientId: 'client-0000',
    requestId: nextId('key'),
    createdAt: '2026-12-16T09:00:00+00:00',
    expiresAt: Date.now() + 120000,
    state: 'pending',
    attempt: {
      agent,
      kind,
      resource: resource ?? defaultResource,
      fileCount: 1,
      suspicious: kind === 'shell' || kind === 'power_shell' || kind === 'outbound_transfer',
      knownExecutable: false,
    },
    assessment: { risk, score: 40, explanation: 'Touches a user file.' },
    reason: 'Awaiting your decision.',
    choice: null,
    ...rest,
  };
}

export function makeObservation(partial: Partial<Observation> = {}): Observation {
  return {
    timestamp: '2026-12-16T09:00:00+00:00',
    category: 'file_changed',
    resource: '/Users/me/Documents/Finance/report.xlsx',
    actor: null,
    risk: 'SAFE',
    explanation: 'Observed only; nothing was blocked.',
    ...partial,
  };
}

export function makeProcess(partial: Partial<ProcessIdentity> = {}): ProcessIdentity {
  return { pid: 4242, startedAt: 1797411600, name: 'codex', executable: '/usr/local/bin/codex', ...partial };
}

export function makeSnapshot(
  partial: Omit<Partial<LiveSnapshot>, 'monitor'> & { monitor?: Partial<MonitorStatus> } = {},
): LiveSnapshot {
  const { monitor, ...rest } = partial;
  return {
    monitor: {
      supported: true,
      running: false,
      processes: [],
      watchedFolders: [],
      errors: [],
      droppedEvents: 0,
      lastScan: null,
      ...monitor,
    },
    broker: { running: false, address: null },
    config: { agentNames: ['claude', 'codex', 'Cursor', 'ollama'] },
    observations: [],
    clients: [],
    requests: [],
    allowRuleCount: 0,
    ...rest,
  };
}

export type CommandHandler = (args: Record<string, unknown>) => unknown;

/**
 * A scripted core: `get_live_snapshot` answers the current `snapshot`; other commands answer
 * null unless a handler is set. A handler may return a value, a Promise, or throw an Error whose
 * message becomes the command's failure text. Every call is recorded in order.
 */
export class FakeLiveCore {
  snapshot: LiveSnapshot;
  handlers: Record<string, CommandHandler> = {};
  calls: { cmd: string; args: Record<string, unknown> }[] = [];

  constructor(snapshot: LiveSnapshot = makeSnapshot()) {
    this.snapshot = snapshot;
  }

  invoke = async (cmd: string, args: Record<string, unknown> = {}): Promise<unknown> => {
    this.calls.push({ cmd, args });
    const handler = this.handlers[cmd];
    if (handler) return handler(args);
    if (cmd === 'get_live_snapshot') return JSON.parse(JSON.stringify(this.snapshot));
    return null;
  };

  /** Answers the window's bridge from now on, as the desktop shell would. */
  install(): this {
    installDesktop(({ cmd, args }) => this.invoke(cmd, args));
    return this;
  }

  /** The calls of one command, in order. */
  callsOf(cmd: string) {
    return this.calls.filter((call) => call.cmd === cmd);
  }
}
