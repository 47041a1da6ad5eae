// Finds the broker endpoint and the integration token: explicit options first, then the
// KORVANE_ENDPOINT / KORVANE_TOKEN environment variables, then the JSON config file.
// The token is a bearer secret: it is never put into a message, and it is only ever sent to 127.0.0.1.

import { closeSync, fstatSync, openSync, readFileSync } from 'node:fs';
import { homedir } from 'node:os';
import { join } from 'node:path';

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

  if (endpoint === undefined || token === undefined) {
    const explicit = options.configPath !== undefined;
    const path = options.configPath ?? defaultConfigPath(env);
    const file = readConfigFile(path, explicit);
    if (typeof file === 'string') return { ok: false, message: file };
    endpoint ??= nonEmpty(file.endpoint);
    token ??= nonEmpty(file.token);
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
