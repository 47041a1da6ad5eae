// Start-up figures for bench/startup.sh: time from spawning the process to the first Snapshot
// answered to the page, and the peak resident memory of the whole process tree (the app and its
// WebKit web and network processes), next to a bare WebKitGTK window making one bridge call.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const build = path.resolve(process.env.KORVANE_BUILD_DIR ?? 'build');
const app = path.join(build, 'src/shell/korvane');
const bare = path.join(build, 'bench/korvane_bare_window');
const probe = path.join(build, 'bench/libkorvane_startup_probe.so');
const runs = Number(process.env.KORVANE_STARTUP_RUNS ?? 5);
const settleMs = 1500; // keep sampling after the answer: the page is still settling

for (const file of [app, bare, probe]) {
  if (!existsSync(file)) {
    console.error(`startup: ${file} is missing (build with the shell and benchmarks on)`);
    process.exit(1);
  }
}

function statusOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/status`, 'utf8');
  } catch {
    return '';
  }
}

function field(status, name) {
  const m = status.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'));
  return m ? Number(m[1]) : 0;
}

// The process and all its descendants, from /proc.
function tree(root) {
  const parent = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      parent.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // gone
    }
  }
  const out = [root];
  for (let i = 0; i < out.length; i++) for (const [pid, ppid] of parent) if (ppid === out[i]) out.push(pid);
  return out;
}

// Ends the app first (its WebKit processes follow it), then whatever of its tree is left, by PID.
async function endTree(root) {
  const pids = tree(root);
  const alive = (pid) => existsSync(`/proc/${pid}`) && !/^State:\s+Z/m.test(statusOf(pid));
  const signal = (pid, sig) => {
    try {
      process.kill(pid, sig);
    } catch {
      // gone
    }
  };
  signal(root, 'SIGTERM');
  const deadline = Date.now() + 5000;
  while (Date.now() < deadline && pids.some(alive)) await sleep(50);
  for (const pid of pids) if (alive(pid)) signal(pid, 'SIGKILL');
}

// Records the highest VmHWM seen per process of the tree, with the process name.
function sample(root, peaks) {
  for (const pid of tree(root)) {
    const status = statusOf(pid);
    const hwm = field(status, 'VmHWM');
    if (hwm > (peaks.get(pid)?.kb ?? 0)) peaks.set(pid, { kb: hwm, name: (status.match(/^Name:\s+(.*)$/m) ?? [])[1] });
  }
}

async function measure(binary, match) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'korvane-startup-'));
  const out = path.join(dir, 'answered');
  const env = { ...process.env, XDG_DATA_HOME: dir, LD_PRELOAD: probe, KORVANE_PROBE_OUT: out };
  if (match) env.KORVANE_PROBE_MATCH = match;
  else delete env.KORVANE_PROBE_MATCH;
  const wallStart = BigInt(Date.now()) * 1000000n;
  const child = spawn(binary, [], { env, stdio: 'ignore' });
  const peaks = new Map(); // pid -> highest VmHWM seen
  let answeredAt = null;
  const deadline = Date.now() + 30000;
  try {
    while (Date.now() < deadline) {
      sample(child.pid, peaks);
      if (answeredAt === null && existsSync(out)) {
        const text = readFileSync(out, 'utf8').trim();
        if (text) answeredAt = BigInt(text);
        if (answeredAt !== null) {
          const settleEnd = Date.now() + settleMs;
          while (Date.now() < settleEnd) {
            sample(child.pid, peaks);
            await sleep(25);
          }
          break;
        }
      }
      if (child.exitCode !== null) throw new Error(`${binary} exited with status ${child.exitCode}`);
      await sleep(10);
    }
    if (answeredAt === null) throw new Error(`${binary} never answered the page`);
    const ms = Number(answeredAt - wallStart) / 1e6;
    const rssMb = [...peaks.values()].reduce((a, b) => a + b.kb, 0) / 1024;
    const byName = {};
    for (const { kb, name } of peaks.values()) byName[name] = (byName[name] ?? 0) + kb / 1024;
    return { ms, rssMb, processes: peaks.size, byName };
  } finally {
    await endTree(child.pid);
    rmSync(dir, { recursive: true, force: true });
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const results = { bare: [], korvane: [] };
// One warm-up of each so that both start from a warm page cache, then alternate.
await measure(bare, null);
await measure(app, '"allowRuleCount"');
for (let i = 0; i < runs; i++) {
  results.bare.push(await measure(bare, null));
  results.korvane.push(await measure(app, '"allowRuleCount"'));
}

const row = (name, list) => {
  const ms = median(list.map((r) => r.ms));
  const rss = median(list.map((r) => r.rssMb));
  console.log(
    `${name.padEnd(22)} ${ms.toFixed(0).padStart(6)} ms   ${rss.toFixed(0).padStart(5)} MB   (${list[0].processes} processes, median of ${list.length})`,
  );
  return { ms, rss };
};
console.log('start-up to first answer  time        peak RSS (sum of the process tree)');
const b = row('bare WebKitGTK window', results.bare);
const k = row('korvane (get_snapshot)', results.korvane);
if (process.env.KORVANE_STARTUP_DETAIL) {
  for (const [name, list] of Object.entries(results)) {
    const last = list[list.length - 1].byName;
    console.log(
      `${name} peak RSS by process (MB, last run): ` +
        Object.entries(last)
          .map(([n, mb]) => `${n} ${mb.toFixed(0)}`)
          .join(', '),
    );
  }
}
console.log(
  `ratio korvane / bare:    time ${(k.ms / b.ms).toFixed(2)}x   peak RSS ${(k.rss / b.rss).toFixed(2)}x   (target <= 1.2x)`,
);
