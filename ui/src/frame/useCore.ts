// The frame's core state: the current Snapshot, the busy flag with its in-flight guard,
// and the error and notice texts of the last core action.
import { useCallback, useMemo, useState } from 'react';
import { useCommandRunner } from './useCommandRunner';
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
  /** Clears the notice text (a success message stays on the page that made it). */
  dismissNotice(): void;
}

export function useCore(): CoreApi {
  const [snapshot, setSnapshot] = useState<Snapshot | null>(null);
  const [notice, setNotice] = useState('');
  const { busy, error, run: runCommand } = useCommandRunner();

  const run = useCallback(
    async (operation: () => Promise<Snapshot>, successNotice = '') => {
      const outcome = await runCommand(async () => {
        setNotice('');
        const next = await operation();
        setSnapshot(next);
        setNotice(successNotice);
        return next;
      });
      return outcome.status === 'done' ? outcome.value : null;
    },
    [runCommand],
  );

  const dismissNotice = useCallback(() => setNotice(''), []);

  return useMemo(
    () => ({ snapshot, busy, error, notice, run, dismissNotice }),
    [snapshot, busy, error, notice, run, dismissNotice],
  );
}
