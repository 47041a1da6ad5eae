// korvane-permit as a shell script sees it: exit status and the one sentence on stderr.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { WAITING } from '../src/cli.js';
import { BrokerHarness, CLI } from './harness.js';

const home = mkdtempSync(join(tmpdir(), 'korvane-cli-'));
after(() => rmSync(home, { recursive: true, force: true }));

interface Run {
  code: number | null;
  stdout: string;
  stderr: string;
}

/** Runs the CLI with a clean environment (no config file unless the test writes one). */
function run(args: string[], env: Record<string, string> = {}, whileRunning?: () => Promise<void>): Promise<Run> {
  const child = spawn(process.execPath, [CLI, ...args], {
    env: { PATH: process.env.PATH ?? '', HOME: home, XDG_CONFIG_HOME: join(home, 'config'), ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (c: Buffer) => (stdout += c.toString()));
  child.stderr.on('data', (c: Buffer) => (stderr += c.toString()));
  const killer = setTimeout(() => child.pid !== undefined && process.kill(child.pid, 'SIGKILL'), 20_000);
  const exited = new Promise<Run>((r) =>
    child.on('close', (code) => {
      clearTimeout(killer);
      r({ code, stdout, stderr });
    }),
  );
  return (whileRunning ? whileRunning() : Promise.resolve()).then(
    () => exited,
    async (err: unknown) => {
      if (child.exitCode === null && child.pid !== undefined) process.kill(child.pid, 'SIGKILL');
      await exited;
      throw err;
    },
  );
}

describe('korvane-permit usage', () => {
  test('help anywhere on the line prints the usage and never exits 0', async () => {
    // `korvane-permit delete_files DIR --help && rm -rf DIR` must not delete.
    for (const args of [['--help'], ['-h'], ['delete_files', '/tmp/dir', '--help'], ['read_file', '-h', '/tmp/a']]) {
      const { code, stdout, stderr } = await run(args);
      assert.equal(code, 2, args.join(' '));
      assert.match(stdout, /^Usage: korvane-permit <kind> <resource> \[--count N\]/);
      assert.equal(stderr, '');
    }
  });

  test('bad command lines exit 2 with one sentence', async () => {
    const cases: Array<[string[], RegExp]> = [
      [[], /expected a kind and a resource/],
      [['read_file'], /expected a kind and a resource/],
      [['erase_disk', '/'], /unknown kind "erase_disk"/],
      [['read_file', '/tmp/a', '--count', 'many'], /--count must be a whole number/],
      [['read_file', '/tmp/a', '--count'], /--count needs a value/],
      [['read_file', '/tmp/a', '--token', 'x'], /unknown option --token/],
    ];
    for (const [args, pattern] of cases) {
      const { code, stdout, stderr } = await run(args);
      assert.equal(code, 2, args.join(' '));
      assert.equal(stdout, '');
      assert.match(stderr, pattern);
      assert.match(stderr, /^korvane-permit: [^\n]*for usage\.\n$/);
    }
  });

  test('no configuration exits 2 and names where to put it', async () => {
    const { code, stderr } = await run(['read_file', '/tmp/a']);
    assert.equal(code, 2);
    assert.match(
      stderr,
      /^korvane-permit: No Korvane endpoint and token configured; .*config\/korvane\/agent\.json\.\n$/,
    );
  });
});

describe('korvane-permit against the real broker', () => {
  let harness: BrokerHarness;
  let env: Record<string, string>;
  before(async () => {
    harness = await BrokerHarness.start();
    env = { KORVANE_ENDPOINT: harness.endpoint, KORVANE_TOKEN: harness.token };
  });
  after(async () => {
    await harness?.close();
  });

  test('a permitted read exits 0', async () => {
    const { code, stdout, stderr } = await run(['read_file', '/home/demo/project/README.md', '--count', '1'], env);
    assert.deepEqual(
      { code, stdout, stderr },
      { code: 0, stdout: '', stderr: 'Permission granted; the action may run once.\n' },
    );
  });

  test('the config file works as well as the environment, and --count= is accepted', async () => {
    mkdirSync(join(home, 'config', 'korvane'), { recursive: true });
    const path = join(home, 'config', 'korvane', 'agent.json');
    writeFileSync(path, JSON.stringify({ endpoint: harness.endpoint, token: harness.token }), { mode: 0o600 });
    try {
      const { code } = await run(['read_file', '/home/demo/project/README.md', '--count=1']);
      assert.equal(code, 0);
    } finally {
      rmSync(path);
    }
  });

  test('a blocked request exits 1 with the reason', async () => {
    const known = await harness.pending();
    const { code, stderr } = await run(['read_file', '/home/demo/project/.env'], env, async () => {
      assert.equal(await harness.decide(await harness.waitForNewPending(known), 'BLOCK'), 'ok');
    });
    assert.equal(code, 1);
    // One waiting line while the request is pending, then the usual sentence.
    assert.equal(stderr, `${WAITING}\nPermission denied: User denied this permission request.\n`);
  });

  test('an approved command exits 0', async () => {
    const known = await harness.pending();
    const { code, stdout, stderr } = await run(['shell', 'command'], env, async () => {
      assert.equal(await harness.decide(await harness.waitForNewPending(known), 'ALLOW_ONCE'), 'ok');
    });
    assert.deepEqual(
      { code, stdout, stderr },
      { code: 0, stdout: '', stderr: `${WAITING}\nPermission granted; the action may run once.\n` },
    );
  });

  test('a request nobody answers in time exits 1', async () => {
    const known = await harness.pending();
    const { code, stderr } = await run(['read_file', '/home/demo/project/.env', '--timeout', '1.5'], env);
    assert.equal(code, 1);
    assert.equal(stderr, `${WAITING}\nThe permission request expired without a grant; submit a new request.\n`);
    for (const id of (await harness.pending()).filter((id) => !known.includes(id))) await harness.decide(id, 'BLOCK');
  });

  test('service refusals exit 2 with the service sentence, and the token is never printed', async () => {
    const wrong = { ...env, KORVANE_TOKEN: 'f'.repeat(64) };
    const refused = await run(['read_file', '/home/demo/project/README.md'], wrong);
    assert.deepEqual([refused.code, refused.stderr], [2, 'korvane-permit: Invalid or revoked integration token.\n']);

    const invalid = await run(['shell', 'rm -rf /'], env);
    assert.deepEqual(
      [invalid.code, invalid.stderr],
      [2, "korvane-permit: Shell resource must be the literal 'command'; do not send raw commands.\n"],
    );
    for (const r of [refused, invalid]) assert.ok(!(r.stdout + r.stderr).includes(harness.token));
  });
});
