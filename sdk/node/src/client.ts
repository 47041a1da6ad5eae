// The permission round trip an agent makes before acting: submit the action's metadata, wait while
// the user decides, and consume the one-time grant. Every failure resolves as a result value; nothing
// here throws for a refused, unreachable or malformed broker.

import { randomUUID } from 'node:crypto';
import { brokerWhereabouts, resolveConfig, type ConfigOptions } from './config.js';
import { exchange, NetworkError, type HttpAnswer } from './http.js';
import {
  FILE_KINDS,
  type PermissionAction,
  type PermissionInput,
  type PermissionRequest,
  type PermissionResult,
} from './types.js';

export interface RequestOptions {
  /** Pause between two status polls while the request waits for the user (default 1000 ms). */
  pollIntervalMs?: number;
  /** Longest time to wait overall; the broker itself expires a request after 120000 ms (default 125000 ms). */
  timeoutMs?: number;
  /** Extra attempts after a network error, per call (default 4). Submissions are retried with the same requestId. */
  retries?: number;
  /** First pause before a retry; it doubles after every failure, up to 4000 ms (default 250 ms). */
  retryDelayMs?: number;
  /** Limit for one HTTP exchange (default 10000 ms). */
  requestTimeoutMs?: number;
  /** Cancels the wait; the result is then an error and nothing is granted. */
  signal?: AbortSignal;
  /** Called once when the request waits for the user's decision. */
  onPending?: (request: PermissionRequest) => void;
}

export interface ClientOptions extends ConfigOptions, RequestOptions {}

export const DEFAULT_POLL_INTERVAL_MS = 1000;
export const DEFAULT_TIMEOUT_MS = 125_000;
export const DEFAULT_RETRIES = 4;
export const DEFAULT_RETRY_DELAY_MS = 250;
export const DEFAULT_REQUEST_TIMEOUT_MS = 10_000;
const MAX_RETRY_DELAY_MS = 4000;
const MAX_BUSY_POLL_INTERVAL_MS = 8000;

const CANCELLED = 'The permission request was cancelled; no permission was granted.';
const UNREADABLE = 'The Korvane broker sent an answer this SDK does not understand.';

type Call = { ok: true; answer: HttpAnswer } | { ok: false; message: string };

function errorResult(message: string): PermissionResult {
  return { status: 'error', message };
}

/** The service's own sentence: the JSON `error` member, or the plain-text body of a reader rejection. */
export function answerMessage(answer: HttpAnswer): string {
  const text = answer.body.trim();
  if (text.startsWith('{')) {
    try {
      const parsed = JSON.parse(text) as { error?: unknown };
      if (typeof parsed.error === 'string' && parsed.error !== '') return parsed.error;
    } catch {
      // fall through to the plain text
    }
  }
  if (text !== '') return text.length > 500 ? `${text.slice(0, 500)}…` : text;
  return `The Korvane broker answered with HTTP status ${answer.status}.`;
}

const STATES = new Set(['pending', 'ready', 'denied', 'expired', 'consumed']);

function parseRequest(text: string): PermissionRequest | undefined {
  try {
    const value = JSON.parse(text) as PermissionRequest;
    if (typeof value !== 'object' || value === null) return undefined;
    if (typeof value.id !== 'string' || !/^[0-9a-fA-F-]{36}$/.test(value.id)) return undefined;
    if (typeof value.state !== 'string' || !STATES.has(value.state)) return undefined;
    return value;
  } catch {
    return undefined;
  }
}

/** Resolves after `ms`, or early with false when the signal aborts. */
function sleep(ms: number, signal?: AbortSignal): Promise<boolean> {
  if (signal?.aborted) return Promise.resolve(false);
  return new Promise((resolve) => {
    const timer = setTimeout(
      () => {
        signal?.removeEventListener('abort', onAbort);
        resolve(true);
      },
      Math.max(0, ms),
    );
    const onAbort = () => {
      clearTimeout(timer);
      resolve(false);
    };
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

export function toInput(action: PermissionAction, requestId: string): PermissionInput {
  const fileCount = action.fileCount ?? (FILE_KINDS.includes(action.kind) ? 1 : 0);
  return { requestId, kind: action.kind, resource: action.resource, fileCount };
}

/** A configured connection to the broker: the endpoint and token copied from the Korvane window. */
export class KorvaneClient {
  /** "http://127.0.0.1:PORT", or undefined when the configuration could not be resolved. */
  readonly endpoint: string | undefined;
  /** Why the configuration could not be resolved; every request then resolves to this error. */
  readonly configError: string | undefined;
  readonly #token: string;
  readonly #defaults: RequestOptions;
  readonly #env: NodeJS.ProcessEnv;

  constructor(options: ClientOptions = {}) {
    const resolved = resolveConfig(options);
    if (resolved.ok) {
      this.endpoint = resolved.config.endpoint;
      this.#token = resolved.config.token;
      this.configError = undefined;
    } else {
      this.endpoint = undefined;
      this.#token = '';
      this.configError = resolved.message;
    }
    this.#env = options.env ?? process.env;
    const { endpoint: _e, token: _t, configPath: _c, env: _v, ...defaults } = options;
    this.#defaults = defaults;
  }

  /**
   * Asks for permission to perform `action` once. Resolves to "permitted" only after the broker
   * has recorded the grant as consumed; the caller may then perform exactly that action once.
   */
  async request(action: PermissionAction, options: RequestOptions = {}): Promise<PermissionResult> {
    if (this.configError !== undefined) return errorResult(this.configError);
    const o: RequestOptions = { ...this.#defaults };
    for (const [key, value] of Object.entries(options))
      if (value !== undefined) (o as Record<string, unknown>)[key] = value;
    const pollInterval = o.pollIntervalMs ?? DEFAULT_POLL_INTERVAL_MS;
    const deadline = Date.now() + (o.timeoutMs ?? DEFAULT_TIMEOUT_MS);

    // One requestId for the whole round trip: a retried submission returns the same request.
    const input = toInput(action, randomUUID());
    const submitted = await this.#call('POST', '/v1/requests', o, JSON.stringify(input), true);
    if (!submitted.ok) return errorResult(submitted.message);
    if (submitted.answer.status !== 200) return errorResult(answerMessage(submitted.answer));
    let request = parseRequest(submitted.answer.body);
    if (request === undefined) return errorResult(UNREADABLE);

    let announced = false;
    let wait = pollInterval;
    for (;;) {
      switch (request.state) {
        case 'ready':
          return this.#consume(request, o);
        case 'denied':
          return { status: 'denied', reason: request.reason, request };
        case 'expired':
          return { status: 'expired', request };
        case 'consumed':
          return errorResult('The broker reports this permission as already consumed.');
        case 'pending': {
          if (!announced) {
            announced = true;
            o.onPending?.(request);
          }
          const left = deadline - Date.now();
          if (left <= 0) return { status: 'expired', request };
          if (!(await sleep(Math.min(wait, left), o.signal))) return errorResult(CANCELLED);
          const polled = await this.#call('GET', `/v1/requests/${encodeURIComponent(request.id)}`, o);
          if (!polled.ok) return errorResult(polled.message);
          if (polled.answer.status === 429) {
            // The rate budget is shared by every waiting agent: slow down and keep waiting.
            wait = Math.min(Math.max(wait, 1) * 2, MAX_BUSY_POLL_INTERVAL_MS);
            continue;
          }
          wait = pollInterval;
          if (polled.answer.status !== 200) return errorResult(answerMessage(polled.answer));
          const next = parseRequest(polled.answer.body);
          if (next === undefined) return errorResult(UNREADABLE);
          request = next;
          break;
        }
      }
    }
  }

  async #consume(request: PermissionRequest, o: RequestOptions): Promise<PermissionResult> {
    const path = `/v1/requests/${encodeURIComponent(request.id)}`;
    const consumed = await this.#call('POST', `${path}/consume`, o, undefined, true);
    if (!consumed.ok) return errorResult(consumed.message);
    const { answer } = consumed;
    if (answer.status === 200) {
      try {
        const body = JSON.parse(answer.body) as { permitted?: unknown; request?: unknown };
        const granted = parseRequest(JSON.stringify(body.request ?? null));
        if (body.permitted === true && granted !== undefined) return { status: 'permitted', request: granted };
      } catch {
        // not a grant
      }
      return errorResult(UNREADABLE);
    }
    const message = answerMessage(answer);
    if (answer.status === 409) {
      // The grant may have lapsed between the poll and the consume: report that as what it is.
      const polled = await this.#call('GET', path, o);
      const now = polled.ok && polled.answer.status === 200 ? parseRequest(polled.answer.body) : undefined;
      if (now?.state === 'expired') return { status: 'expired', request: now };
      if (now?.state === 'denied') return { status: 'denied', reason: now.reason, request: now };
    }
    return errorResult(message);
  }

  /**
   * One call, repeated with backoff while no answer arrives at all, and, with `retryBusy`, while the
   * broker answers 429: such a request was turned away before anything was stored or consumed.
   */
  async #call(
    method: 'GET' | 'POST',
    path: string,
    o: RequestOptions,
    body?: string,
    retryBusy = false,
  ): Promise<Call> {
    const endpoint = this.endpoint as string;
    const retries = o.retries ?? DEFAULT_RETRIES;
    let delay = o.retryDelayMs ?? DEFAULT_RETRY_DELAY_MS;
    for (let attempt = 0; ; attempt++) {
      if (o.signal?.aborted) return { ok: false, message: CANCELLED };
      try {
        const answer = await exchange({
          endpoint,
          token: this.#token,
          method,
          path,
          body,
          timeoutMs: o.requestTimeoutMs ?? DEFAULT_REQUEST_TIMEOUT_MS,
          signal: o.signal,
        });
        if (answer.status !== 429 || !retryBusy || attempt >= retries) return { ok: true, answer };
      } catch (err) {
        if (!(err instanceof NetworkError)) throw err;
        if (err.code === 'ABORTED' || o.signal?.aborted) return { ok: false, message: CANCELLED };
        if (attempt >= retries) {
          return { ok: false, message: unreachable(endpoint, err.code, this.#env) };
        }
      }
      if (!(await sleep(delay, o.signal))) return { ok: false, message: CANCELLED };
      delay = Math.min(delay * 2, MAX_RETRY_DELAY_MS);
    }
  }
}

/** Why the broker did not answer, said as precisely as the app's endpoint file allows. */
export function unreachable(endpoint: string, code: string, env: NodeJS.ProcessEnv = process.env): string {
  const head = `Cannot reach the Korvane broker at ${endpoint} (${code})`;
  const where = brokerWhereabouts(endpoint, env);
  switch (where?.state) {
    case 'not-running':
      return `${head}: Korvane is not running; start Korvane and switch on its permission service.`;
    case 'service-off':
      return `${head}: Korvane is running but its permission service is off; switch it on in AI permissions.`;
    case 'moved':
      return `${head}: Korvane's permission service now listens at ${where.endpoint}; update or unset KORVANE_ENDPOINT.`;
    default:
      return `${head}; check that Korvane is running and its permission service is switched on in AI permissions.`;
  }
}

/** Asks the broker for a one-time permission; see KorvaneClient.request. */
export function requestPermission(action: PermissionAction, options: ClientOptions = {}): Promise<PermissionResult> {
  return new KorvaneClient(options).request(action);
}
