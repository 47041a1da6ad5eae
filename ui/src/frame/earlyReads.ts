// The window's first reads, sent as soon as the bundle starts (before React is loaded and the frame
// renders) so that the core answers while the page is still being built. Each early answer is taken
// once, by the first fetch of the same read, and only while fresh; every later fetch asks the core.
import { getLiveSnapshot, getSnapshot, insideDesktopShell } from './bridge';
import type { LiveSnapshot } from './liveTypes';
import type { Snapshot } from './types';

/** An early answer older than this is dropped: the first fetch asks again. */
export const EARLY_READ_MAX_AGE_MS = 5000;

interface EarlyRead {
  answer: Promise<unknown>;
  sentAt: number;
}

const early = new Map<string, EarlyRead>();

function send(name: string, read: () => Promise<unknown>): void {
  if (early.has(name)) return;
  const answer = read();
  // A failure is reported by whoever takes the answer; until then it is expected, not unhandled.
  answer.catch(() => undefined);
  early.set(name, { answer, sentAt: Date.now() });
}

function take<T>(name: string, read: () => Promise<T>): Promise<T> {
  const sent = early.get(name);
  early.delete(name);
  if (sent && Date.now() - sent.sentAt <= EARLY_READ_MAX_AGE_MS) return sent.answer as Promise<T>;
  return read();
}

/** Sends get_snapshot and get_live_snapshot now, when the page runs inside the desktop shell. */
export function sendEarlyReads(): void {
  if (!insideDesktopShell()) return;
  send('get_snapshot', getSnapshot);
  send('get_live_snapshot', getLiveSnapshot);
}

/** The frame's first snapshot: the early answer when one was sent, else a new get_snapshot. */
export const firstSnapshot = (): Promise<Snapshot> => take('get_snapshot', getSnapshot);

/** The first live snapshot shown: the early answer when one was sent, else a new get_live_snapshot. */
export const firstLiveSnapshot = (): Promise<LiveSnapshot> => take('get_live_snapshot', getLiveSnapshot);
