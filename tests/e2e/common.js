// What every end-to-end file shares: waiting for a condition with a deadline (through WebDriver's
// passing errors), a deadline on one promise, a free loopback port, and the SDK's command line run
// the way an agent runs it.
import { spawn } from 'node:child_process';
import net from 'node:net';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { error as webdriverError } from 'selenium-webdriver';

/** The default wait: generous, as the machine running the tests may be busy. */
export const WAIT = 30000;

/** The SDK's command line (built by `npm run build` in sdk/node). */
export const CLI = fileURLToPath(new URL('../../sdk/node/dist/src/cli.js', import.meta.url));

/** An unused TCP port on 127.0.0.1. */
export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** `promise`, or a rejection naming `what` once `ms` milliseconds have passed. */
export function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`Timed out after ${ms} ms: ${what}`)), ms);
    }),
  ]);
}

/** WebDriver errors that pass on their own: an element replaced by a re-render, or not there yet. */
export const transient = (e) =>
  e instanceof webdriverError.StaleElementReferenceError ||
  e instanceof webdriverError.NoSuchElementError ||
  e instanceof webdriverError.ElementClickInterceptedError ||
  e instanceof webdriverError.ElementNotInteractableError;

/** Polls `probe` every `every` ms (through transient WebDriver errors) until it returns a truthy value. */
export async function until(probe, what, ms = WAIT, every = 100) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (e) {
      if (!transient(e)) throw e;
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`Timed out waiting for ${what}${last ? ` (${last.message})` : ''}`);
    await sleep(every);
  }
}

/**
 * Runs the SDK's command line with `args` and `env` added to this process's environment. `exited`
 * resolves with { code, signal, stderr, at } (`at`: Date.now() at its exit); `running` says whether
 * it has not ended yet, so that only a live PID is ever signalled.
 */
export function permit(args, env) {
  const child = spawn(process.execPath, [CLI, ...args], {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const exited = new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('exit', (code, signal) => resolve({ code, signal, stderr, at: Date.now() }));
  });
  return { pid: child.pid, exited, running: () => child.exitCode === null && child.signalCode === null };
}
