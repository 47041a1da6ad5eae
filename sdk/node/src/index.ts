// Public entry of the Korvane agent SDK: ask the local broker before acting, use a grant once.

export { KorvaneClient, requestPermission, answerMessage, unreachable } from './client.js';
export type { ClientOptions, RequestOptions } from './client.js';
export {
  resolveConfig,
  defaultConfigPath,
  normalizeEndpoint,
  endpointFilePath,
  readEndpointFile,
  brokerWhereabouts,
} from './config.js';
export type { ConfigOptions, KorvaneConfig, ConfigResult, EndpointFile, BrokerWhereabouts } from './config.js';
export { ACTION_KINDS, isActionKind } from './types.js';
export type {
  ActionKind,
  PermissionAction,
  PermissionInput,
  PermissionRequest,
  PermissionResult,
  RequestState,
} from './types.js';
