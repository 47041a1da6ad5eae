// korvane-mcp-guard's cost on a call the policy allows: the official MCP client calls the published
// filesystem server's read_text_file directly and through the guard (which asks the real broker,
// run by the C++ harness, and consumes the grant before relaying), one call each way in turn so that a
// busy machine weighs on both alike. Prints median and p99 of each and their ratios, and the
// guard's peak resident memory next to the server's.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const ROOT = fileURLToPath(new URL('..', import.meta.url));
const SDK = path.join(ROOT, 'sdk', 'node');
const sdkRequire = createRequire(path.join(SDK, 'package.json'));
const { Client } = sdkRequire('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = sdkRequire('@modelcontextprotocol/sdk/client/stdio.js');
const GUARD = path.join(SDK, 'dist', 'src', 'mcp', 'cli.js');
const FS_SERVER = path.join(SDK, 'node_modules', '@modelcontextprotocol', 'server-filesystem', 'dist', 'index.js');
const HARNESS = path.resolve(
  ROOT,
  process.env.KORVANE_BUILD_DIR ?? 'build',
  'tests',
  'harness',
  'korvane_broker_harness',
);

// Each guarded call costs the broker two requests (submit, consume); its budget is 600 a minute.
const CALLS = Number(process.env.MCP_BENCH_CALLS ?? 200);
const WARMUP = 10;

function quantile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

function peakRssKiB(pid) {
  const match = /VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return match ? Number(match[1]) : NaN;
}

/** User plus system CPU time of one process, from /proc (USER_HZ is 100 on Linux). */
function cpuMs(pid) {
  const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) * 10;
}

function childOf(pid) {
  const children = readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean);
  return Number(children[0]);
}

async function connect(args, env) {
  const transport = new StdioClientTransport({ command: process.execPath, args, env, stderr: 'ignore' });
  const client = new Client({ name: 'bench', version: '1.0.0' });
  await client.connect(transport);
  return { client, pid: transport.pid };
}

async function timeCalls(client, file, count, into) {
  for (let i = 0; i < count; i++) {
    const start = process.hrtime.bigint();
    const result = await client.callTool({ name: 'read_text_file', arguments: { path: file } });
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    if (result.isError) throw new Error(`call refused: ${JSON.stringify(result.content)}`);
    into?.push(ms);
  }
}

async function main() {
  const work = mkdtempSync(path.join(os.tmpdir(), 'korvane-mcp-bench-'));
  const harness = spawn(HARNESS, [path.join(work, 'data')], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: harness.stdout })[Symbol.asyncIterator]();
  try {
    const { endpoint, token } = JSON.parse((await lines.next()).value);
    const file = path.join(work, 'notes.txt');
    writeFileSync(file, 'x'.repeat(1024));
    const base = { PATH: process.env.PATH ?? '', HOME: process.env.HOME ?? '' };
    const direct = await connect([FS_SERVER, work], base);
    const guarded = await connect([GUARD, '--', process.execPath, FS_SERVER, work], {
      ...base,
      KORVANE_ENDPOINT: endpoint,
      KORVANE_TOKEN: token,
      XDG_CONFIG_HOME: work,
    });
    await timeCalls(direct.client, file, WARMUP);
    await timeCalls(guarded.client, file, WARMUP);
    // One call each way in turn, so that a busy machine weighs on both alike.
    const times = { direct: [], guarded: [] };
    const cpuBefore = cpuMs(guarded.pid);
    for (let i = 0; i < CALLS; i++) {
      await timeCalls(direct.client, file, 1, times.direct);
      await timeCalls(guarded.client, file, 1, times.guarded);
    }
    const guardCpu = (cpuMs(guarded.pid) - cpuBefore) / CALLS;
    const guardRss = peakRssKiB(guarded.pid);
    const serverRss = peakRssKiB(childOf(guarded.pid));
    await direct.client.close();
    await guarded.client.close();

    const stats = {};
    for (const [name, list] of Object.entries(times)) {
      const sorted = [...list].sort((a, b) => a - b);
      stats[name] = { median: quantile(sorted, 0.5), p99: quantile(sorted, 0.99) };
    }
    const f = (ms) => `${ms.toFixed(2)} ms`;
    console.log(`read_text_file, ${CALLS} calls each, alternating, allowed by policy`);
    console.log(`  direct:  median ${f(stats.direct.median)}, p99 ${f(stats.direct.p99)}`);
    console.log(`  guarded: median ${f(stats.guarded.median)}, p99 ${f(stats.guarded.p99)}`);
    console.log(
      `  guarded / direct: median ${(stats.guarded.median / stats.direct.median).toFixed(2)}x, ` +
        `p99 ${(stats.guarded.p99 / stats.direct.p99).toFixed(2)}x; ` +
        `added median ${f(stats.guarded.median - stats.direct.median)}`,
    );
    console.log(`guard CPU time per guarded call: ${guardCpu.toFixed(2)} ms (user + system)`);
    console.log(
      `peak resident memory: guard ${(guardRss / 1024).toFixed(1)} MiB, server ${(serverRss / 1024).toFixed(1)} MiB`,
    );
  } finally {
    harness.stdin.end('quit\n');
    await new Promise((resolve) => harness.once('exit', resolve));
    rmSync(work, { recursive: true, force: true });
  }
}

await main();
