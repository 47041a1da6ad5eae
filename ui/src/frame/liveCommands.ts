// Typed wrappers for the live commands: the broker, the monitor and the one live read.
import { invoke } from './invoke';
import type { Choice } from './types';
import type { Enrollment, LiveSnapshot, MonitoringConfig } from './liveTypes';

export const getLiveSnapshot = () => invoke<LiveSnapshot>('get_live_snapshot');
export const setIntegrationService = (enabled: boolean) =>
  invoke<null>('set_integration_service', { enabled });
export const enrollIntegration = (name: string) => invoke<Enrollment>('enroll_integration', { name });
export const revokeIntegration = (id: string) => invoke<null>('revoke_integration', { id });
export const decidePermission = (id: string, choice: Choice) =>
  invoke<null>('decide_permission', { id, choice });
export const clearIntegrationRules = () => invoke<null>('clear_integration_rules');
export const setMonitoring = (enabled: boolean) => invoke<null>('set_monitoring', { enabled });
export const saveMonitoringConfig = (config: MonitoringConfig) =>
  invoke<null>('save_monitoring_config', { config });
