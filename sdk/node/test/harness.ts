// Drives the real broker through the C++ test harness binary (korvane_broker_harness <data-dir>):
// it prints {"endpoint","token","clientId"} once, then answers one line per stdin command.
// Every harness process is ended by its PID when the test is done.

import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';

/** sdk/node, seen from dist/test. */
export const PACKAGE_DIR = resolve(__dirname, '..', '..');
export const CLI = join(PACKAGE_DIR, 'dist', 'src', 'cli.js');

export function harnessBinary(): string {
  const buildDir = process.env.KORVANE_BUILD_DIR ?? resolve(PACKAGE_DIR, '..', '..', 'build');
  return join(buildDir, 'tests', 'harness', 'korvane_broker_harness');
}

interface Started {
  endpoint: string;
  token: string;
  clientId: string;
  name: string;
}

const LINE_TIMEOUT_MS = 10_000;

export class BrokerHarness {
  endpoint = '';
  token = '';
  clientId = '';
  /** The enrolled integration's name, which the broker records as every request's agent. */
  name = '';
  readonly #child: ChildProcessWithoutNullStreams;
  readonly #dataDir: string;
  readonly #lines: string[] = [];
  readonly #waiters: Array<(line: string | undefined) => void> = [];
  #closed = false;
  #stderr = '';

  private constructor(child: ChildProcessWithoutNullStreams, dataDir: string) {
    this.#child = child;
    this.#dataDir = dataDir;
    createInterface({ input: child.stdout }).on('line', (line) => {
      const waiter = this.#waiters.shift();
      if (waiter) waiter(line);
      else this.#lines.push(line);
    });
    child.stderr.on('data', (chunk: Buffer) => {
      this.#stderr += chunk.toString('utf8');
    });
    child.on('exit', () => {
      this.#closed = true;
      for (const waiter of this.#waiters.splice(0)) waiter(undefined);
    });
  }

  static async start(): Promise<BrokerHarness> {
    if (!existsSync(harnessBinary())) {
      throw new Error(
        `korvane_broker_harness not found at ${harnessBinary()}: build it with ` +
          '`cmake --build <build-dir> --target korvane_broker_harness` and set KORVANE_BUILD_DIR to that build directory',
      );
    }
    const dataDir = mkdtempSync(join(tmpdir(), 'korvane-sdk-'));
    const child = spawn(harnessBinary(), [dataDir], { stdio: ['pipe', 'pipe', 'pipe'] });
    const harness = new BrokerHarness(child, dataDir);
    await new Promise<void>((resolveSpawn, reject) => {
      child.once('spawn', () => resolveSpawn());
      child.once('error', (err) => {
        rmSync(dataDir, { recursive: true, force: true });
        reject(err);
      });
    });
    harness.#adopt(await harness.#nextLine());
    return harness;
  }

  #adopt(line: string): void {
    const started = JSON.parse(line) as Started;
    this.endpoint = started.endpoint;
    this.token = started.token;
    this.name = started.name;
    this.clientId = started.clientId;
  }

  #nextLine(): Promise<string> {
    const queued = this.#lines.shift();
    if (queued !== undefined) return Promise.resolve(queued);
    if (this.#closed) return Promise.reject(new Error(`harness exited: ${this.#stderr}`));
    return new Promise((resolveLine, reject) => {
      const timer = setTimeout(() => reject(new Error(`harness gave no answer: ${this.#stderr}`)), LINE_TIMEOUT_MS);
      this.#waiters.push((line) => {
        clearTimeout(timer);
        if (line === undefined) reject(new Error(`harness exited: ${this.#stderr}`));
        else resolveLine(line);
      });
    });
  }

  /** Sends one command line and returns the harness's one-line answer. */
  async command(line: string): Promise<string> {
    this.#child.stdin.write(`${line}\n`);
    return this.#nextLine();
  }

  async pending(): Promise<string[]> {
    return JSON.parse(await this.command('pending')) as string[];
  }

  /** Waits until a pending request id outside `known` shows up. */
  async waitForNewPending(known: readonly string[] = [], timeoutMs = 10_000): Promise<string> {
    const until = Date.now() + timeoutMs;
    while (Date.now() < until) {
      const fresh = (await this.pending()).filter((id) => !known.includes(id));
      if (fresh.length > 0) return fresh[0] as string;
      await new Promise((r) => setTimeout(r, 25));
    }
    throw new Error('no new pending request appeared');
  }

  decide(requestId: string, choice: 'ALLOW_ONCE' | 'ALWAYS_ALLOW' | 'BLOCK'): Promise<string> {
    return this.command(`decide ${requestId} ${choice}`);
  }

  /** Stops and restarts the broker; the endpoint normally changes. */
  async stopBroker(): Promise<string> {
    return this.command('stop');
  }

  async startBroker(): Promise<void> {
    this.#adopt(await this.command('start'));
  }

  /** Ends the harness (quit, then SIGKILL by PID if it lingers) and removes its data directory. */
  async close(): Promise<void> {
    const child = this.#child;
    if (!this.#closed) {
      const exited = new Promise<void>((r) => child.once('exit', () => r()));
      child.stdin.end('quit\n');
      const timer = setTimeout(() => {
        if (!this.#closed && child.pid !== undefined) process.kill(child.pid, 'SIGKILL');
      }, 5000);
      await exited;
      clearTimeout(timer);
    }
    rmSync(this.#dataDir, { recursive: true, force: true });
  }
}
