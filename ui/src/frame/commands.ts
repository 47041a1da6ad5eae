// Typed wrappers for the dashboard commands; each returns the new Snapshot.
import { invoke } from './invoke';
import type { Choice, Settings, Snapshot } from './types';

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
