// JSON forms of the live records: the permission broker's clients and requests, the monitor's
// status, configuration and observations, and the LiveSnapshot that carries them all.
import type { ActionKind, Assessment, Attempt, Choice, Risk } from './types';

/** An enrolled integration. */
export interface IntegrationClient {
  id: string;
  name: string;
  /** RFC 3339 in UTC with the offset +00:00. */
  createdAt: string;
  revoked: boolean;
}

/** The answer to enrolment: the only place the plain token is ever shown. */
export interface Enrollment {
  client: IntegrationClient;
  token: string;
}

export type RequestState = 'pending' | 'ready' | 'denied' | 'expired' | 'consumed';

/** A stored permission request as the core returns it. */
export interface PermissionRequest {
  id: string;
  clientId: string;
  requestId: string;
  createdAt: string;
  /** Milliseconds since the Unix epoch (UTC) after which the request is no longer usable. */
  expiresAt: number;
  state: RequestState;
  attempt: Attempt;
  assessment: Assessment;
  reason: string;
  choice: Choice | null;
}

/** The local integration service: `address` is the endpoint URL while it runs. */
export interface BrokerStatus {
  running: boolean;
  address: string | null;
}

export interface MonitoringConfig {
  agentNames: string[];
}

export interface ProcessIdentity {
  pid: number;
  /** Whole seconds since the Unix epoch. */
  startedAt: number;
  name: string;
  executable: string | null;
}

export type ObservationCategory = 'process_seen' | 'process_exited' | 'file_created' | 'file_changed' | 'file_removed';

export interface Observation {
  timestamp: string;
  category: ObservationCategory;
  resource: string;
  actor: ProcessIdentity | null;
  risk: Risk;
  explanation: string;
}

export interface MonitorStatus {
  supported: boolean;
  running: boolean;
  processes: ProcessIdentity[];
  watchedFolders: string[];
  errors: string[];
  droppedEvents: number;
  lastScan: string | null;
}

/** Everything the live pages show, read in one `get_live_snapshot` call. */
export interface LiveSnapshot {
  monitor: MonitorStatus;
  broker: BrokerStatus;
  config: MonitoringConfig;
  /** Newest first, at most 300. */
  observations: Observation[];
  /** Newest enrolment first, at most 100, revoked ones included. */
  clients: IntegrationClient[];
  /** Newest first, at most 300, with due expiries applied. */
  requests: PermissionRequest[];
  allowRuleCount: number;
}

/** Kinds that can never receive a persistent exception. */
export const PER_REQUEST_ONLY_KINDS: readonly ActionKind[] = ['shell', 'power_shell', 'outbound_transfer'];

/** One integration allow rule (list_integration_rules). */
export interface IntegrationAllowRule {
  clientId: string;
  clientName: string;
  kind: ActionKind;
  /** The resource as matched (its key: trailing separators dropped). */
  resource: string;
  fileCount: number;
  /** When the request that was always allowed was made; null when it is no longer stored. */
  createdAt: string | null;
}

/** A sensitive folder that exists on this computer (list_sensitive_folders). */
export interface SuggestedFolder {
  path: string;
  label: string;
}
