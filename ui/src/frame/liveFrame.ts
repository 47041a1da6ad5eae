// The live frame's state machine: a LiveSnapshot refreshed on show and every 3 seconds, and guarded
// actions that run one command and then fetch a fresh snapshot. At most one refresh or action runs
// at a time; a timer tick during one is skipped, and results that arrive after the page went away
// are dropped.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useCommandRunner } from './useCommandRunner';
import { firstLiveSnapshot } from './earlyReads';
import { getLiveSnapshot } from './bridge';
import type { LiveSnapshot } from './liveTypes';

export const LIVE_REFRESH_MS = 3000;

export interface LiveFrameOptions {
  /** Shown instead of the core's sentence when a refresh fails (Home's fixed wording). */
  refreshFailure?: string;
  /** Time between automatic refreshes; 3 seconds in the application. */
  intervalMs?: number;
}

export interface LiveFrame {
  snapshot: LiveSnapshot | null;
  /** Last failure text, empty when the latest refresh or action succeeded. */
  error: string;
  busy: boolean;
  /** Local time of the latest stored snapshot, or null before the first. */
  lastRefresh: Date | null;
  /** True while action buttons must be disabled: busy, or an error is on screen. */
  locked: boolean;
  refresh: () => Promise<void>;
  /**
   * Runs one command, then fetches a fresh snapshot. `onSuccess` receives the command's result as
   * soon as the command succeeds (before the fetch), and only while the page is still shown.
   * Resolves true when both the command and the fetch succeeded; false when skipped or failed.
   */
  action: <T>(run: () => Promise<T>, onSuccess?: (value: T) => void) => Promise<boolean>;
}

export function useLiveFrame(options: LiveFrameOptions = {}): LiveFrame {
  const { refreshFailure, intervalMs = LIVE_REFRESH_MS } = options;
  const [snapshot, setSnapshot] = useState<LiveSnapshot | null>(null);
  const [lastRefresh, setLastRefresh] = useState<Date | null>(null);
  const runner = useCommandRunner();
  const { run, alive, setError } = runner;
  const failureText = useRef(refreshFailure);
  failureText.current = refreshFailure;

  const store = useCallback((next: LiveSnapshot) => {
    setSnapshot(next);
    setLastRefresh(new Date());
  }, []);

  // `read` is the fetch; the first refresh of a page may take the answer the entry point asked for.
  const load = useCallback(
    async (read: () => Promise<LiveSnapshot>) => {
      await run(
        async () => {
          const next = await read();
          if (!alive()) return;
          store(next);
          setError('');
        },
        { clearError: false, failureText: failureText.current },
      );
    },
    [run, alive, store, setError],
  );
  const refresh = useCallback(() => load(getLiveSnapshot), [load]);

  const action = useCallback(
    async <T>(command: () => Promise<T>, onSuccess?: (value: T) => void): Promise<boolean> => {
      const outcome = await run(async () => {
        const value = await command();
        if (!alive()) return false;
        onSuccess?.(value);
        const next = await getLiveSnapshot();
        if (!alive()) return false;
        store(next);
        return true;
      });
      return outcome.status === 'done' && outcome.value;
    },
    [run, alive, store],
  );

  useEffect(() => {
    void load(firstLiveSnapshot);
    const timer = window.setInterval(() => void refresh(), intervalMs);
    return () => window.clearInterval(timer);
  }, [load, refresh, intervalMs]);

  const { busy, error } = runner;
  return { snapshot, error, busy, lastRefresh, locked: busy || error !== '', refresh, action };
}

/** A ticking clock for countdowns: the current time in milliseconds, updated every `periodMs`. */
export function useNow(periodMs = 1000, enabled = true): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!enabled) return;
    setNow(Date.now());
    const timer = window.setInterval(() => setNow(Date.now()), periodMs);
    return () => window.clearInterval(timer);
  }, [periodMs, enabled]);
  return now;
}
