// The live frame's state machine: a LiveSnapshot refreshed on show and every 3 seconds, and guarded
// actions that run one command and then fetch a fresh snapshot. At most one refresh or action runs
// at a time; a timer tick during one is skipped, and results that arrive after the page went away
// are dropped.
import { useCallback, useEffect, useRef, useState } from 'react';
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

export function messageOf(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  return String(failure);
}

export function useLiveFrame(options: LiveFrameOptions = {}): LiveFrame {
  const { refreshFailure, intervalMs = LIVE_REFRESH_MS } = options;
  const [snapshot, setSnapshot] = useState<LiveSnapshot | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [lastRefresh, setLastRefresh] = useState<Date | null>(null);
  // Refs, not state: the guard must hold between two clicks in the same tick.
  const inFlight = useRef(false);
  const shown = useRef(false);
  const failureText = useRef(refreshFailure);
  failureText.current = refreshFailure;

  const held = useFocusAcrossBusy(busy);

  const store = useCallback((next: LiveSnapshot) => {
    setSnapshot(next);
    setLastRefresh(new Date());
  }, []);

  // `read` is the fetch; the first refresh of a page may take the answer the entry point asked for.
  const load = useCallback(async (read: () => Promise<LiveSnapshot>) => {
    if (inFlight.current) return;
    inFlight.current = true;
    held();
    setBusy(true);
    try {
      const next = await read();
      if (!shown.current) return;
      store(next);
      setError('');
    } catch (failure) {
      if (shown.current) setError(failureText.current ?? messageOf(failure));
    } finally {
      inFlight.current = false;
      if (shown.current) setBusy(false);
    }
  }, [store, held]);
  const refresh = useCallback(() => load(getLiveSnapshot), [load]);

  const action = useCallback(
    async <T,>(run: () => Promise<T>, onSuccess?: (value: T) => void): Promise<boolean> => {
      if (inFlight.current) return false;
      inFlight.current = true;
      held();
      setBusy(true);
      setError('');
      try {
        const value = await run();
        if (!shown.current) return false;
        onSuccess?.(value);
        const next = await getLiveSnapshot();
        if (!shown.current) return false;
        store(next);
        return true;
      } catch (failure) {
        if (shown.current) setError(messageOf(failure));
        return false;
      } finally {
        inFlight.current = false;
        if (shown.current) setBusy(false);
      }
    },
    [store, held],
  );

  useEffect(() => {
    shown.current = true;
    void load(firstLiveSnapshot);
    const timer = window.setInterval(() => void refresh(), intervalMs);
    return () => {
      shown.current = false;
      window.clearInterval(timer);
    };
  }, [load, refresh, intervalMs]);

  return { snapshot, error, busy, lastRefresh, locked: busy || error !== '', refresh, action };
}

/**
 * Action buttons are disabled during every refresh, and the webview drops the focus of a control
 * that turns disabled: a keyboard user would land on the page body every 3 seconds. The returned
 * function notes the focused element as busy begins; once busy ends, a focus that was lost goes
 * back to that element, or, when it left the page (a request's buttons once it was decided), to
 * its nearest ancestor marked data-focus-return (also when it stays disabled, as a revoked
 * integration's button does).
 */
function useFocusAcrossBusy(busy: boolean): () => void {
  const element = useRef<HTMLElement | null>(null);
  const home = useRef<HTMLElement | null>(null);
  const note = useCallback(() => {
    const active = document.activeElement;
    if (!(active instanceof HTMLElement) || active === document.body) return;
    element.current = active;
    home.current = active.parentElement?.closest<HTMLElement>('[data-focus-return]') ?? null;
  }, []);
  useEffect(() => {
    if (busy) return;
    const usable = (candidate: HTMLElement | null) =>
      candidate?.isConnected && !(candidate as HTMLButtonElement).disabled ? candidate : null;
    const target = usable(element.current) ?? usable(home.current);
    element.current = null;
    home.current = null;
    const active = document.activeElement;
    const lost = !active || active === document.body || !active.isConnected;
    if (lost && target) target.focus({ preventScroll: true });
  }, [busy]);
  return note;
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
