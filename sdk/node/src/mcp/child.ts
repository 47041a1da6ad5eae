// The guarded MCP server as a child process on stdio, framed by the MCP SDK's own reader and writer.
// Unlike the SDK's client transport it can stop reading the server while the MCP client is slow to
// take what was already relayed, so a flooding server costs bounded memory and loses nothing.

import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { ReadBuffer, serializeMessage } from '@modelcontextprotocol/sdk/shared/stdio.js';
import type { Transport } from '@modelcontextprotocol/sdk/shared/transport.js';
import type { JSONRPCMessage } from '@modelcontextprotocol/sdk/types.js';

export interface ChildOptions {
  command: string;
  args: readonly string[];
  env: Record<string, string>;
  cwd: string;
}

/** Grace periods after closing the server's input, then after SIGTERM, before SIGKILL. */
const CLOSE_GRACE_MS = 2000;

export class ChildTransport implements Transport {
  onclose?: () => void;
  onerror?: (error: Error) => void;
  onmessage?: (message: JSONRPCMessage) => void;
  readonly #o: ChildOptions;
  readonly #buffer = new ReadBuffer();
  #child: ChildProcessWithoutNullStreams | undefined;
  #exited: Promise<void> = Promise.resolve();

  constructor(options: ChildOptions) {
    this.#o = options;
  }

  get pid(): number | undefined {
    return this.#child?.pid;
  }

  /** Bytes written to the server that it has not read yet. */
  get pendingBytes(): number {
    return this.#child?.stdin.writableLength ?? 0;
  }

  start(): Promise<void> {
    return new Promise((resolve, reject) => {
      const child = spawn(this.#o.command, [...this.#o.args], {
        env: this.#o.env,
        cwd: this.#o.cwd,
        stdio: ['pipe', 'pipe', 'inherit'],
        shell: false,
      }) as unknown as ChildProcessWithoutNullStreams;
      this.#child = child;
      this.#exited = new Promise((r) => child.once('close', () => r()));
      let spawned = false;
      child.on('error', (err) => {
        if (spawned) this.onerror?.(err);
        else reject(err);
      });
      child.once('spawn', () => {
        spawned = true;
        resolve();
      });
      child.once('close', () => {
        this.#child = undefined;
        this.onclose?.();
      });
      child.stdin.on('error', (err) => this.onerror?.(err));
      child.stdout.on('error', (err) => this.onerror?.(err));
      child.stdout.on('data', (chunk: Buffer) => {
        try {
          this.#buffer.append(chunk);
        } catch (err) {
          // One line beyond the reader's limit: drop what was buffered and read on.
          this.onerror?.(err as Error);
          return;
        }
        for (;;) {
          let message: JSONRPCMessage | null;
          try {
            message = this.#buffer.readMessage();
          } catch (err) {
            this.onerror?.(err as Error);
            continue;
          }
          if (message === null) break;
          this.onmessage?.(message);
        }
      });
    });
  }

  /** Stops reading the server until `resume`. */
  pause(): void {
    this.#child?.stdout.pause();
  }

  resume(): void {
    this.#child?.stdout.resume();
  }

  /** Resolves once the server has taken the bytes written so far (at once when it is not behind). */
  drained(): Promise<void> {
    const stdin = this.#child?.stdin;
    if (stdin === undefined || !stdin.writableNeedDrain) return Promise.resolve();
    return new Promise((r) => {
      const done = () => {
        stdin.off('drain', done);
        stdin.off('close', done);
        r();
      };
      stdin.once('drain', done);
      stdin.once('close', done);
    });
  }

  send(message: JSONRPCMessage): Promise<void> {
    const child = this.#child;
    if (child === undefined || child.stdin.destroyed) return Promise.reject(new Error('Not connected'));
    child.stdin.write(serializeMessage(message));
    return Promise.resolve();
  }

  /** Closes the server's input, then ends it by its PID if it does not stop by itself. */
  async close(): Promise<void> {
    const child = this.#child;
    if (child === undefined) return;
    const wait = (ms: number) => Promise.race([this.#exited, new Promise<void>((r) => setTimeout(r, ms).unref())]);
    child.stdin.end();
    await wait(CLOSE_GRACE_MS);
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await wait(CLOSE_GRACE_MS);
    }
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    this.#buffer.clear();
  }
}
