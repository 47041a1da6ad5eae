// Finds the broker endpoint and the integration token: explicit options first, then the
// KORVANE_ENDPOINT / KORVANE_TOKEN environment variables, then the JSON config file. The endpoint
// may also come from the endpoint file that the Korvane app rewrites each time its permission
// service starts, so an agent follows the service to its new port after a restart.
// The token is a bearer secret: it is never put into a message, and it is only ever sent to 127.0.0.1.

import { closeSync, fstatSync, openSync, readFileSync } from 'node:fs';
import { homedir } from 'node:os';
import { dirname, join } from 'node:path';

export interface ConfigOptions {
  endpoint?: string;
  token?: string;
  /** Config file to read instead of the default one. */
  configPath?: string;
  /** Environment to read instead of process.env (tests, embedding). */
  env?: NodeJS.ProcessEnv;
}

export interface KorvaneConfig {
  /** Normalised endpoint, "http://127.0.0.1:PORT". */
  endpoint: string;
  token: string;
}

export type ConfigResult = { ok: true; config: KorvaneConfig } | { ok: false; message: string };

/** $XDG_CONFIG_HOME/korvane/agent.json, or ~/.config/korvane/agent.json. */
export function defaultConfigPath(env: NodeJS.ProcessEnv = process.env): string {
  const base =
    env.XDG_CONFIG_HOME && env.XDG_CONFIG_HOME.startsWith('/') ? env.XDG_CONFIG_HOME : join(homedir(), '.config');
  return join(base, 'korvane', 'agent.json');
}

/** $XDG_CONFIG_HOME/korvane/endpoint.json: written by the Korvane app, never by hand. */
export function endpointFilePath(env: NodeJS.ProcessEnv = process.env): string {
  return join(dirname(defaultConfigPath(env)), 'endpoint.json');
}

/** What the Korvane app last wrote: its process and the service's endpoint (null while the service is off). */
export interface EndpointFile {
  endpoint: string | null;
  pid: number;
}

/**
 * Reads the app's endpoint file; undefined when it is missing, malformed, or writable by anyone but
 * this user (another user could otherwise send the token to a port of their choosing).
 */
export function readEndpointFile(env: NodeJS.ProcessEnv = process.env): EndpointFile | undefined {
  const path = endpointFilePath(env);
  let text: string;
  try {
    const fd = openSync(path, 'r');
    try {
      const stat = fstatSync(fd);
      const uid = process.getuid?.();
      if ((stat.mode & 0o022) !== 0 || (uid !== undefined && stat.uid !== uid)) return undefined;
      if (stat.size > 4096) return undefined;
      text = readFileSync(fd, 'utf8');
    } finally {
      closeSync(fd);
    }
  } catch {
    return undefined;
  }
  try {
    const parsed = JSON.parse(text) as Record<string, unknown>;
    if (typeof parsed !== 'object' || parsed === null) return undefined;
    const { endpoint, pid } = parsed;
    if (typeof pid !== 'number' || !Number.isInteger(pid) || pid <= 0) return undefined;
    if (endpoint === null) return { endpoint: null, pid };
    if (typeof endpoint !== 'string') return undefined;
    const normalized = normalizeEndpoint(endpoint);
    return normalized === undefined ? undefined : { endpoint: normalized, pid };
  } catch {
    return undefined;
  }
}

/** True while the process is alive and is the Korvane app (its name checked where /proc tells it). */
function isKorvane(pid: number): boolean {
  try {
    process.kill(pid, 0);
  } catch (err) {
    if ((err as NodeJS.ErrnoException).code !== 'EPERM') return false;
  }
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'korvane';
  } catch {
    return process.platform !== 'linux';
  }
}

/**
 * Why an endpoint does not answer, as far as the app's endpoint file tells: the app is not
 * running, it runs with the service off, or the service now listens elsewhere. Undefined when the
 * app has never written the file.
 */
export type BrokerWhereabouts =
  { state: 'not-running' } | { state: 'service-off' } | { state: 'moved'; endpoint: string };

export function brokerWhereabouts(tried: string, env: NodeJS.ProcessEnv = process.env): BrokerWhereabouts | undefined {
  const file = readEndpointFile(env);
  if (file === undefined) return undefined;
  if (!isKorvane(file.pid)) return { state: 'not-running' };
  if (file.endpoint === null || file.endpoint === tried) return { state: 'service-off' };
  return { state: 'moved', endpoint: file.endpoint };
}

const TOKEN_PATTERN = /^[0-9a-fA-F]{64}$/;

/**
 * Checks that the endpoint is the loopback address the Korvane window shows and returns it as
 * "http://127.0.0.1:PORT". Anything else is refused so that the token never leaves this computer.
 */
export function normalizeEndpoint(text: string): string | undefined {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return undefined;
  }
  if (url.protocol !== 'http:' || url.hostname !== '127.0.0.1' || url.port === '') return undefined;
  if (url.username !== '' || url.password !== '' || url.search !== '' || url.hash !== '') return undefined;
  if (url.pathname !== '/' && url.pathname !== '') return undefined;
  return `http://127.0.0.1:${url.port}`;
}

function readConfigFile(path: string, explicit: boolean): { endpoint?: string; token?: string } | string {
  let text: string;
  let mode: number;
  try {
    // The mode is checked on the file that is read, not on whatever the path names a moment later.
    const fd = openSync(path, 'r');
    try {
      mode = fstatSync(fd).mode & 0o777;
      text = readFileSync(fd, 'utf8');
    } finally {
      closeSync(fd);
    }
  } catch (err) {
    const code = (err as NodeJS.ErrnoException).code;
    if (code === 'ENOENT' && !explicit) return {};
    return `Cannot read the Korvane config file ${path} (${code ?? 'unknown error'}).`;
  }
  // Like a private key: a token others can read is a token others can use.
  if ((mode & 0o077) !== 0) {
    return (
      `The Korvane config file ${path} is open to other users (mode ${mode.toString(8).padStart(4, '0')}); ` +
      `make it private with: chmod 600 ${path}`
    );
  }
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return `The Korvane config file ${path} is not valid JSON.`;
  }
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) {
    return `The Korvane config file ${path} must hold a JSON object with endpoint and token.`;
  }
  const record = parsed as Record<string, unknown>;
  const out: { endpoint?: string; token?: string } = {};
  for (const key of ['endpoint', 'token'] as const) {
    const value = record[key];
    if (value === undefined) continue;
    if (typeof value !== 'string') return `The Korvane config file ${path} must hold ${key} as text.`;
    out[key] = value;
  }
  return out;
}

function nonEmpty(value: string | undefined): string | undefined {
  return value !== undefined && value.trim() !== '' ? value : undefined;
}

/** Resolves endpoint and token, each from the first source that provides it. */
export function resolveConfig(options: ConfigOptions = {}): ConfigResult {
  const env = options.env ?? process.env;
  let endpoint = nonEmpty(options.endpoint) ?? nonEmpty(env.KORVANE_ENDPOINT);
  let token = nonEmpty(options.token) ?? nonEmpty(env.KORVANE_TOKEN);

  const explicit = options.configPath !== undefined;
  if (endpoint === undefined || token === undefined) {
    const path = options.configPath ?? defaultConfigPath(env);
    const file = readConfigFile(path, explicit);
    if (typeof file === 'string') return { ok: false, message: file };
    // A file named on purpose speaks first; otherwise the app's live endpoint beats one copied by
    // hand into agent.json, which goes stale at every restart of the service.
    if (endpoint === undefined && !(explicit && nonEmpty(file.endpoint) !== undefined)) {
      const live = readEndpointFile(env);
      if (live?.endpoint) endpoint = live.endpoint;
    }
    endpoint ??= nonEmpty(file.endpoint);
    token ??= nonEmpty(file.token);
  }

  if (endpoint === undefined && token !== undefined) {
    // The app has said where it stands: say that rather than ask for configuration.
    const live = readEndpointFile(env);
    if (live !== undefined) {
      const running = isKorvane(live.pid);
      return {
        ok: false,
        message: running
          ? 'Cannot reach the Korvane broker: Korvane is running but its permission service is off; switch it on in AI permissions.'
          : 'Cannot reach the Korvane broker: Korvane is not running; start Korvane and switch on its permission service.',
      };
    }
  }
  if (endpoint === undefined || token === undefined) {
    return {
      ok: false,
      message:
        'No Korvane endpoint and token configured; set KORVANE_ENDPOINT and KORVANE_TOKEN or write them to ' +
        `${options.configPath ?? defaultConfigPath(env)}.`,
    };
  }
  const normalized = normalizeEndpoint(endpoint);
  if (normalized === undefined) {
    return {
      ok: false,
      message: 'The Korvane endpoint must be the http://127.0.0.1:PORT address shown in the Korvane window.',
    };
  }
  const trimmedToken = token.trim();
  if (!TOKEN_PATTERN.test(trimmedToken)) {
    return {
      ok: false,
      message: 'The Korvane token must be the 64-character hexadecimal token shown when the integration was enrolled.',
    };
  }
  return { ok: true, config: { endpoint: normalized, token: trimmedToken } };
}
