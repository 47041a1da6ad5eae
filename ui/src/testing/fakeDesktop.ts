// Test double for the desktop shell's bridge: records every command and answers it from a
// handler, so the interface can be exercised in jsdom exactly as it talks to the real shell.
import type { ActionKind, Risk, SecurityEvent, Settings, Snapshot } from '../frame/types';

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export type Handler = (call: Call) => unknown | Promise<unknown>;

export interface FakeDesktop {
  calls: Call[];
  callsOf(cmd: string): Call[];
}

/** Installs window.webkit.messageHandlers.korvane; a handler that throws makes the call reject. */
export function installDesktop(handler: Handler): FakeDesktop {
  const calls: Call[] = [];
  window.webkit = {
    messageHandlers: {
      korvane: {
        postMessage: async (text: string) => {
          const call = JSON.parse(text) as Call;
          calls.push(call);
          const result = await handler(call);
          return JSON.stringify(result ?? null);
        },
      },
    },
  };
  return { calls, callsOf: (cmd) => calls.filter((c) => c.cmd === cmd) };
}

/** A promise whose settlement the test controls. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export const DEFAULT_SETTINGS: Settings = {
  protectedFolders: ['C:\\Users\\Demo\\Documents\\Finance', 'C:\\Users\\Demo\\Documents\\Personal'],
  trustedApplications: [],
  blockedApplications: [],
  protectionLevel: 'balanced',
};

let counter = 0;

export interface EventShape {
  agent?: string;
  kind?: ActionKind;
  resource?: string;
  fileCount?: number;
  risk?: Risk;
  score?: number;
  explanation?: string;
  outcome?: 'ALLOWED' | 'BLOCKED';
  simulated?: boolean;
  userChoice?: SecurityEvent['userChoice'];
  timestamp?: string;
}

export function makeEvent(shape: EventShape = {}): SecurityEvent {
  counter += 1;
  return {
    id: `00000000-0000-4000-8000-${String(counter).padStart(12, '0')}`,
    timestamp: shape.timestamp ?? '2026-12-16T09:30:00.000+00:00',
    attempt: {
      agent: shape.agent ?? 'Code assistant.exe',
      kind: shape.kind ?? 'read_file',
      resource: shape.resource ?? 'C:\\Users\\Demo\\Documents\\notes.txt',
      fileCount: shape.fileCount ?? 1,
      suspicious: false,
      knownExecutable: true,
    },
    assessment: {
      risk: shape.risk ?? 'SAFE',
      score: shape.score ?? 5,
      explanation: shape.explanation ?? 'Routine read of a user document.',
    },
    outcome: shape.outcome ?? 'ALLOWED',
    decisionReason: 'Allowed by the balanced policy.',
    userChoice: shape.userChoice ?? null,
    simulated: shape.simulated ?? true,
  };
}

export function makeSnapshot(
  events: SecurityEvent[] = [],
  settings: Settings = DEFAULT_SETTINGS,
  allowRuleCount = 0,
): Snapshot {
  return { events, settings, allowRuleCount };
}
