// Starts the real korvane binary under WebKitWebDriver (on a free loopback port) with a private
// data folder, and ends every process it started by PID.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Capabilities, WebDriver } from 'selenium-webdriver';
import { Executor, HttpClient } from 'selenium-webdriver/http/index.js';
import { freePort, withTimeout } from './common.js';

export const KORVANE_BIN = process.env.KORVANE_BIN ?? path.resolve('../../build/src/shell/korvane');

export function tempDataHome() {
  return mkdtempSync(path.join(os.tmpdir(), 'korvane-e2e-'));
}

// Direct children of a process, read from /proc.
function childrenOf(pid) {
  const out = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push(Number(entry));
    } catch {
      // the process ended meanwhile
    }
  }
  return out;
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

export async function endProcess(pid, ms = 5000) {
  if (!alive(pid)) return;
  try {
    process.kill(pid, 'SIGTERM');
  } catch {
    return;
  }
  const deadline = Date.now() + ms;
  while (alive(pid) && Date.now() < deadline) await sleep(50);
  if (alive(pid)) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
}

async function waitForDriver(url, driverProcess) {
  const deadline = Date.now() + 15000;
  while (Date.now() < deadline) {
    if (driverProcess.exitCode !== null) throw new Error('WebKitWebDriver exited early');
    try {
      const response = await fetch(`${url}/status`);
      if (response.ok) return;
    } catch {
      // not listening yet
    }
    await sleep(100);
  }
  throw new Error('WebKitWebDriver did not start');
}

/**
 * Starts korvane (with --automation; `bin`, else KORVANE_BIN, and `home` as HOME when given) under
 * WebKitWebDriver and opens a session on its window. Returns { driver, dataHome, stop }.
 */
export async function startKorvane({ dataHome = tempDataHome(), bin = KORVANE_BIN, home } = {}) {
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
    // `home`, when given, is the HOME the app sees (the folders it offers to protect live there).
    env: { ...process.env, XDG_DATA_HOME: dataHome, ...(home ? { HOME: home } : {}) },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let driverLog = '';
  driverProcess.stderr.on('data', (chunk) => {
    driverLog += chunk;
  });
  const stop = async () => {
    // The app first (it is the driver's child), then the driver.
    for (const child of childrenOf(driverProcess.pid)) await endProcess(child);
    await endProcess(driverProcess.pid);
  };
  try {
    await waitForDriver(url, driverProcess);
    const capabilities = new Capabilities({
      'webkitgtk:browserOptions': { binary: bin, args: ['--automation'] },
    });
    const driver = WebDriver.createSession(new Executor(new HttpClient(url)), capabilities);
    // Without the app's opt-in a session never starts: give up rather than hang.
    await withTimeout(driver.getSession(), 30000, 'Starting the WebDriver session');
    await driver.manage().setTimeouts({ script: 10000, implicit: 0 });
    return {
      driver,
      dataHome,
      driverLog: () => driverLog,
      async stop() {
        try {
          await withTimeout(driver.quit(), 10000, 'Ending the WebDriver session');
        } catch {
          // the processes are ended below either way
        }
        await stop();
      },
    };
  } catch (error) {
    await stop();
    throw new Error(`${error.message}\n${driverLog}`);
  }
}

/** Calls one command through the page's bridge, exactly as the interface does. */
export async function invoke(driver, cmd, args = {}) {
  const outcome = await driver.executeAsyncScript(
    `const [message, done] = arguments;
     window.webkit.messageHandlers.korvane.postMessage(message)
       .then((text) => done({ ok: true, text }), (error) => done({ ok: false, error: String(error && error.message) }));`,
    JSON.stringify({ cmd, args }),
  );
  if (!outcome.ok) throw new Error(outcome.error);
  return JSON.parse(outcome.text);
}

/** Runs the binary directly (no driver) and collects its exit status and standard error. */
export function runDirect(env, ms = 20000) {
  return new Promise((resolve, reject) => {
    const child = spawn(KORVANE_BIN, [], { env: { ...process.env, ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
    });
    const timer = setTimeout(() => {
      endProcess(child.pid).then(() => reject(new Error(`korvane did not stop within ${ms} ms\n${stderr}`)));
    }, ms);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stderr });
    });
    child.on('error', reject);
  });
}

export function removeDir(dir) {
  rmSync(dir, { recursive: true, force: true });
}
