// The one runner for commands started from the interface: at most one at a time (a second start
// while one is in flight is skipped, not queued), a busy flag for the buttons, the failure text of
// the last run, and keyboard focus kept across the moment its buttons are disabled.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';

export function messageOf(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  return String(failure);
}

export interface RunOptions {
  /** Clear the error text when the run starts (true); a refresh keeps it until it succeeds. */
  clearError?: boolean;
  /** Shown instead of the failure's own sentence. */
  failureText?: string;
}

export type RunOutcome<T> = { status: 'done'; value: T } | { status: 'failed' } | { status: 'skipped' };

export interface CommandRunner {
  busy: boolean;
  error: string;
  setError(text: string): void;
  /** False once the component that owns the runner has gone away: its results are dropped. */
  alive(): boolean;
  /**
   * Runs `work` unless another run is in flight. A failure sets the error text (while alive);
   * `work` itself stores what it gets, checking `alive` after each wait.
   */
  run<T>(work: () => Promise<T>, options?: RunOptions): Promise<RunOutcome<T>>;
}

export function useCommandRunner(): CommandRunner {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  // Refs, not state: the guard must hold between two clicks in the same tick.
  const inFlight = useRef(false);
  const mounted = useRef(false);
  const holdFocus = useFocusAcrossBusy(busy);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const alive = useCallback(() => mounted.current, []);

  const run = useCallback(
    async <T>(work: () => Promise<T>, { clearError = true, failureText }: RunOptions = {}): Promise<RunOutcome<T>> => {
      if (inFlight.current) return { status: 'skipped' };
      inFlight.current = true;
      holdFocus();
      setBusy(true);
      if (clearError) setError('');
      try {
        return { status: 'done', value: await work() };
      } catch (failure) {
        if (mounted.current) setError(failureText ?? messageOf(failure));
        return { status: 'failed' };
      } finally {
        inFlight.current = false;
        if (mounted.current) setBusy(false);
      }
    },
    [holdFocus],
  );

  return useMemo(() => ({ busy, error, setError, alive, run }), [busy, error, alive, run]);
}

/**
 * Buttons are disabled while a command runs, and the webview drops the focus of a control that
 * turns disabled: a keyboard user would land on the page body (on a live page, every 3 seconds).
 * The returned function notes the focused element as busy begins; once busy ends, a focus that
 * was lost goes back to that element, or, when it left the page or stays disabled (a request's
 * buttons once it was decided, a revoked integration's button), to its nearest ancestor marked
 * data-focus-return.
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
