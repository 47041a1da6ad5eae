// korvane-mcp-guard's relay: an MCP client on this process's stdio, the real server as a child on
// its own stdio, every message passed on unchanged except tools/call, which waits until Korvane has
// granted (and the broker has consumed) a permission for each path the call touches. A refused call
// gets a tool result with isError set; nothing reaches the server unasked. Single-threaded (Node).

import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import type { Transport } from '@modelcontextprotocol/sdk/shared/transport.js';
import {
  isJSONRPCErrorResponse,
  isJSONRPCNotification,
  isJSONRPCRequest,
  isJSONRPCResultResponse,
  type JSONRPCMessage,
  type JSONRPCRequest,
  type RequestId,
} from '@modelcontextprotocol/sdk/types.js';
import type { KorvaneClient } from '../client.js';
import type { PermissionAction, PermissionResult } from '../types.js';
import { ChildTransport } from './child.js';
import { planCall, type Mapping } from './mapping.js';

export interface GuardOptions {
  command: string;
  args: readonly string[];
  /** Name used in the guard's own messages; defaults to the server's name from its initialize answer. */
  name?: string;
  mapping: Mapping;
  korvane: KorvaneClient;
  /** The server's working directory, against which relative paths are made absolute. */
  cwd: string;
  /** Where the guard's own lines go (default process.stderr). */
  log?: (line: string) => void;
  /** Pause between two progress notifications while a call waits for the user (default 5000 ms). */
  progressIntervalMs?: number;
}

interface HeldCall {
  abort: AbortController;
  cancelled: boolean;
}

/** Variables that carry the agent's Korvane credentials stay with the guard, never with the server. */
const PRIVATE_ENV = ['KORVANE_TOKEN', 'KORVANE_ENDPOINT'];

/** Bytes relayed to one side and not yet read by it, past which the guard stops reading the other side. */
const RELAY_HIGH_WATER = 1 << 20;

const TOKEN_REFUSED = 'Invalid or revoked integration token.';

function describeAction(action: PermissionAction): string {
  switch (action.kind) {
    case 'shell':
    case 'power_shell':
      return 'running a command';
    case 'outbound_transfer':
      return 'an outbound transfer';
    case 'read_file':
      return `reading ${action.resource}`;
    case 'delete_files':
      return `deleting ${action.resource}`;
    case 'launch_executable':
      return `launching ${action.resource}`;
    default:
      return `changing ${action.resource}`;
  }
}

/** The one sentence a refused call returns to the client; undefined for a permission. */
export function refusalSentence(tool: string, action: PermissionAction, result: PermissionResult): string | undefined {
  const what = `the call to ${tool} (${describeAction(action)})`;
  switch (result.status) {
    case 'permitted':
      return undefined;
    case 'denied':
      return `Korvane denied ${what}: ${result.reason ?? 'the request was denied.'}`;
    case 'expired':
      return `Korvane did not permit ${what}: the request expired before it was approved, or a restart, policy change or revocation voided it; call the tool again to ask anew.`;
    case 'error': {
      // The broker's fixed sentence for a refused token says what happened; add how to fix it.
      const fix =
        result.message === TOKEN_REFUSED
          ? ' Enrol the agent again under AI permissions in Korvane and put the new token in KORVANE_TOKEN or agent.json.'
          : '';
      return `Korvane could not be asked about ${what}, so it did not run: ${result.message}${fix}`;
    }
  }
}

export class McpGuard {
  readonly #o: GuardOptions;
  readonly #log: (line: string) => void;
  readonly #client: Transport;
  readonly #server: ChildTransport;
  readonly #held = new Map<RequestId, HeldCall>();
  readonly #warned = new Set<string>();
  #initializeId: RequestId | undefined;
  #serverName: string | undefined;
  #agentChecked = false;
  #clientPaused = false;
  #serverPaused = false;
  readonly #ignoredCount = { server: 0, client: 0 };
  #closing = false;
  #done: (code: number) => void = () => undefined;
  readonly #finished: Promise<number>;

  constructor(options: GuardOptions) {
    this.#o = options;
    this.#log = options.log ?? ((line) => process.stderr.write(`${line}\n`));
    this.#client = new StdioServerTransport();
    const env: Record<string, string> = {};
    for (const [key, value] of Object.entries(process.env)) {
      if (value !== undefined && !PRIVATE_ENV.includes(key)) env[key] = value;
    }
    this.#server = new ChildTransport({ command: options.command, args: options.args, env, cwd: options.cwd });
    this.#finished = new Promise((resolve) => (this.#done = resolve));
  }

  get #name(): string {
    return this.#o.name ?? this.#serverName ?? this.#o.command;
  }

  #say(line: string): void {
    this.#log(`korvane-mcp-guard [${this.#name}]: ${line}`);
  }

  /** Starts the server and relays until either side closes; resolves with the exit status. */
  async run(): Promise<number> {
    const server = this.#server;
    server.onmessage = (message) => this.#fromServer(message);
    server.onerror = (err) => this.#ignored('server', err);
    server.onclose = () => {
      if (this.#closing) return;
      this.#say('the MCP server exited; the guard stops and runs nothing more.');
      void this.#shutdown(1);
    };
    try {
      await server.start();
    } catch (err) {
      this.#say(`cannot start the MCP server ${this.#o.command}: ${(err as Error).message}.`);
      return 2;
    }
    const client = this.#client;
    client.onmessage = (message) => this.#fromClient(message);
    client.onerror = (err) => this.#ignored('client', err);
    client.onclose = () => void this.#shutdown(0);
    await client.start();
    // The stdio transport does not report the client going away: end of input ends the guard.
    process.stdin.once('end', () => void this.#shutdown(0));
    process.stdin.once('close', () => void this.#shutdown(0));
    if (this.#o.korvane.configError !== undefined) {
      this.#say(`every tool call will be refused until this is fixed: ${this.#o.korvane.configError}`);
    }
    return this.#finished;
  }

  /** Says that a side sent something that is not MCP: the first time, then at 10, 100, 1000… times. */
  #ignored(side: 'server' | 'client', err: Error): void {
    const count = (this.#ignoredCount[side] += 1);
    if (count !== 1 && !/^10+$/.test(String(count))) return;
    const cause = (err.message.split('\n')[0] ?? '').slice(0, 200);
    const times = count === 1 ? '' : ` (${count} so far)`;
    this.#say(`ignored a message from the ${side} that is not MCP${times}: ${cause}`);
  }

  /** Ends the guard as if the client had gone away. */
  stop(): Promise<void> {
    return this.#shutdown(0);
  }

  /** Stops waiting for every held call (none of them runs), closes both sides and ends. */
  async #shutdown(code: number): Promise<void> {
    if (this.#closing) return;
    this.#closing = true;
    for (const held of this.#held.values()) {
      held.cancelled = true;
      held.abort.abort();
    }
    await Promise.allSettled([this.#server.close(), this.#client.close()]);
    this.#done(code);
  }

  // Flow control: a side that does not read what was relayed to it stops the guard reading the
  // other side, so memory stays bounded and nothing is dropped.
  #toServer(message: JSONRPCMessage): void {
    if (this.#closing) return;
    this.#server.send(message).catch(() => undefined);
    if (this.#server.pendingBytes > RELAY_HIGH_WATER && !this.#clientPaused) {
      this.#clientPaused = true;
      process.stdin.pause();
      void this.#server.drained().then(() => {
        this.#clientPaused = false;
        if (!this.#closing) process.stdin.resume();
      });
    }
  }

  #toClient(message: JSONRPCMessage): void {
    if (this.#closing) return;
    this.#client.send(message).catch(() => undefined);
    if (process.stdout.writableLength > RELAY_HIGH_WATER && !this.#serverPaused) {
      this.#serverPaused = true;
      this.#server.pause();
      process.stdout.once('drain', () => {
        this.#serverPaused = false;
        this.#server.resume();
      });
    }
  }

  #fromClient(message: JSONRPCMessage): void {
    if (isJSONRPCRequest(message)) {
      if (message.method === 'tools/call') {
        void this.#guardCall(message);
        return;
      }
      if (message.method === 'initialize') this.#initializeId = message.id;
    } else if (isJSONRPCNotification(message) && message.method === 'notifications/cancelled') {
      const id = (message.params as { requestId?: RequestId } | undefined)?.requestId;
      const held = id === undefined ? undefined : this.#held.get(id);
      if (held !== undefined) {
        // The server never saw this call: stop asking, and send it nothing.
        held.cancelled = true;
        held.abort.abort();
        return;
      }
    }
    this.#toServer(message);
  }

  #fromServer(message: JSONRPCMessage): void {
    if (isJSONRPCResultResponse(message) || isJSONRPCErrorResponse(message)) {
      // An answer to a call the guard still holds cannot come from the server: it never got the call.
      if (message.id !== undefined && this.#held.has(message.id)) return;
      if (isJSONRPCResultResponse(message) && message.id === this.#initializeId) {
        const info = (message.result as { serverInfo?: { name?: unknown } }).serverInfo;
        if (typeof info?.name === 'string' && info.name.trim() !== '') this.#serverName = info.name.trim();
      }
    }
    this.#toClient(message);
  }

  async #guardCall(request: JSONRPCRequest): Promise<void> {
    const params = (request.params ?? {}) as {
      name?: unknown;
      arguments?: unknown;
      _meta?: { progressToken?: unknown };
    };
    const tool = typeof params.name === 'string' ? params.name : '';
    if (this.#held.has(request.id)) return; // a duplicate id while the first waits is never forwarded
    const held: HeldCall = { abort: new AbortController(), cancelled: false };
    this.#held.set(request.id, held);
    const progressToken = params._meta?.progressToken;
    let timer: NodeJS.Timeout | undefined;
    let progress = 0;
    const announce = () => {
      if (progressToken === undefined || held.cancelled) return;
      if (typeof progressToken !== 'string' && typeof progressToken !== 'number') return;
      progress += 1;
      this.#toClient({
        jsonrpc: '2.0',
        method: 'notifications/progress',
        params: { progressToken, progress, message: 'Waiting for your decision in Korvane.' },
      });
    };

    let refusal: string | undefined;
    try {
      const plan = planCall(this.#o.mapping, tool, params.arguments, this.#o.cwd);
      if (plan.source === 'unknown' && !this.#warned.has(tool)) {
        this.#warned.add(tool);
        this.#say(`no mapping describes the tool "${tool}" or this call of it; it is asked as a command.`);
      }
      refusal = plan.refusal;
      for (const action of refusal === undefined ? plan.actions : []) {
        const result = await this.#o.korvane.request(action, {
          signal: held.abort.signal,
          onPending: () => {
            announce();
            timer ??= setInterval(announce, this.#o.progressIntervalMs ?? 5000);
          },
        });
        if (held.cancelled) return;
        this.#checkAgent(result);
        refusal = refusalSentence(tool, action, result);
        if (refusal !== undefined) break;
      }
    } catch (err) {
      refusal = `Korvane could not be asked about the call to ${tool}, so it did not run: ${(err as Error).message}`;
    } finally {
      if (timer !== undefined) clearInterval(timer);
      this.#held.delete(request.id);
    }
    if (held.cancelled || this.#closing) return;
    if (refusal !== undefined) {
      this.#toClient({
        jsonrpc: '2.0',
        id: request.id,
        result: { content: [{ type: 'text', text: refusal }], isError: true },
      });
      return;
    }
    this.#toServer(request);
  }

  /** Korvane names requests after the enrolled integration; say once when that differs from this guard's name. */
  #checkAgent(result: PermissionResult): void {
    if (this.#agentChecked || result.status === 'error' || result.request === undefined) return;
    this.#agentChecked = true;
    const agent = result.request.attempt.agent;
    if (agent.trim().toLowerCase() !== this.#name.trim().toLowerCase()) {
      this.#say(
        `Korvane shows these requests as "${agent}", the name this token was enrolled under; enrol the integration as "${this.#name}" to see that name.`,
      );
    }
  }
}
