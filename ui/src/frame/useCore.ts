// The frame's core state: the current Snapshot, the busy flag with its in-flight guard,
// and the error and notice texts of the last core action.
import { useCallback, useMemo, useRef, useState } from 'react';
import type { Snapshot } from './types';

export interface CoreApi {
  snapshot: Snapshot | null;
  busy: boolean;
  error: string;
  notice: string;
  /**
   * Runs one core operation unless another is in flight. Resolves with the new snapshot on
   * success, or null when it failed or was skipped because another action was running.
   */
  run(operation: () => Promise<Snapshot>, successNotice?: string): Promise<Snapshot | null>;
}

function messageOf(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  return String(failure);
}

export function useCore(): CoreApi {
  const [snapshot, setSnapshot] = useState<Snapshot | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  // The guard is a ref so that two clicks in the same tick still see the first action.
  const inFlight = useRef(false);

  const run = useCallback(async (operation: () => Promise<Snapshot>, successNotice = '') => {
    if (inFlight.current) return null;
    inFlight.current = true;
    setBusy(true);
    setError('');
    setNotice('');
    try {
      const next = await operation();
      setSnapshot(next);
      setNotice(successNotice);
      return next;
    } catch (failure) {
      setError(messageOf(failure));
      return null;
    } finally {
      inFlight.current = false;
      setBusy(false);
    }
  }, []);

  return useMemo(() => ({ snapshot, busy, error, notice, run }), [snapshot, busy, error, notice, run]);
}
