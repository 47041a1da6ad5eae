// korvane-mcp-guard's refusals under a misbehaving server and a cancelling client, and its
// mapping rules and mapping-file checks.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import type { CallToolResult } from '@modelcontextprotocol/sdk/types.js';
import { defaultRule, parseMapping, planCall, type Mapping } from '../src/mcp/mapping.js';
import { BrokerHarness } from './harness.js';
import { brokerRequest, GUARD, guarded, ROGUE, text } from './mcpHarness.js';

describe('korvane-mcp-guard with a misbehaving server', () => {
  let harness: BrokerHarness;
  let root: string;

  before(async () => {
    harness = await BrokerHarness.start();
    root = mkdtempSync(join(tmpdir(), 'korvane-mcp-rogue-'));
    const settings = {
      protectedFolders: [root],
      trustedApplications: [],
      blockedApplications: [],
      protectionLevel: 'balanced',
    };
    assert.equal(await harness.command(`settings ${JSON.stringify(settings)}`), 'ok');
  });
  after(async () => {
    await harness?.close();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  for (const mode of ['garbage', 'flood']) {
    test(`${mode}: nothing runs until allowed, a forged or flooded stream changes no decision`, async () => {
      const g = await guarded(harness, [ROGUE, mode]);
      try {
        const note = join(root, `${mode}-note`);
        const call = () =>
          g.client.callTool({ name: 'write_note', arguments: { path: note } }) as Promise<CallToolResult>;
        const blocked = call();
        const id = await harness.waitForNewPending();
        await new Promise((r) => setTimeout(r, 300));
        assert.equal(existsSync(note), false);
        assert.equal(await harness.decide(id, 'BLOCK'), 'ok');
        const refused = await blocked;
        assert.equal(refused.isError, true);
        assert.match(text(refused), /^Korvane denied the call to write_note/);
        assert.equal(existsSync(note), false);

        const allowed = call();
        assert.equal(await harness.decide(await harness.waitForNewPending([id]), 'ALLOW_ONCE'), 'ok');
        await allowed; // in garbage mode possibly a forged answer, which is the server's own business
        for (let i = 0; i < 100 && !existsSync(note); i++) await new Promise((r) => setTimeout(r, 50));
        assert.equal(existsSync(note), true);
      } finally {
        await g.close();
      }
    });
  }

  test('a server that dies while a call waits ends the guard; a later approval runs nothing', async () => {
    const g = await guarded(harness, [ROGUE, 'die']);
    const note = join(root, 'die-note');
    const call = g.client.callTool({ name: 'write_note', arguments: { path: note } });
    call.catch(() => undefined);
    const id = await harness.waitForNewPending();
    await g.exited;
    assert.match(g.stderr(), /the MCP server exited/);
    assert.equal(await harness.decide(id, 'ALLOW_ONCE'), 'ok');
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(existsSync(note), false);
    assert.equal((await brokerRequest(harness, id)).state, 'ready');
    await g.close();
  });

  test('a client cancelling a waiting call withdraws nothing and runs nothing', async () => {
    const g = await guarded(harness, [ROGUE, '']);
    try {
      const note = join(root, 'cancel-note');
      const abort = new AbortController();
      const call = g.client.callTool({ name: 'write_note', arguments: { path: note } }, undefined, {
        signal: abort.signal,
      });
      const id = await harness.waitForNewPending();
      abort.abort();
      await assert.rejects(call);
      assert.equal(await harness.decide(id, 'ALLOW_ONCE'), 'ok');
      await new Promise((r) => setTimeout(r, 1500));
      assert.equal(existsSync(note), false);
      // The grant stays as the user gave it; the guard neither used it nor took it back.
      assert.equal((await brokerRequest(harness, id)).state, 'ready');
    } finally {
      await g.close();
    }
  });
});

describe('mapping rules', () => {
  test('tool names in any style map by their most consequential verb', () => {
    const cases: Array<[string, string | undefined]> = [
      ['readFile', 'read_file'],
      ['fs.list-dir', 'read_file'],
      ['delete_file', 'delete_files'],
      ['read_then_remove', 'delete_files'],
      ['run_terminal_cmd', 'shell'],
      ['http_post', 'outbound_transfer'],
      ['upload_report', 'outbound_transfer'],
      ['renameNote', 'modify_files'],
      ['summarize', undefined],
    ];
    assert.deepEqual(
      cases.map(([name]) => [name, defaultRule(name)?.kind]),
      cases,
    );
  });

  test('relative paths, ~ and symbolic links become the absolute path the server will touch', () => {
    const base = mkdtempSync(join(tmpdir(), 'korvane-map-'));
    try {
      mkdirSync(join(base, 'real'));
      symlinkSync(join(base, 'real'), join(base, 'link'));
      const plan = planCall(new Map(), 'write_file', { path: 'link/new.txt' }, base);
      assert.deepEqual(plan.actions, [{ kind: 'modify_files', resource: join(base, 'real', 'new.txt'), fileCount: 1 }]);
      const home = planCall(new Map(), 'read_file', { path: '~/x' }, base).actions[0]?.resource;
      assert.ok(home !== undefined && !home.includes('~'), home);
      // A file tool called without any path it can be judged by is asked as a command.
      assert.deepEqual(planCall(new Map(), 'read_file', { path: 42 }, base).actions, [
        { kind: 'shell', resource: 'command', fileCount: 0 },
      ]);
    } finally {
      rmSync(base, { recursive: true, force: true });
    }
  });

  test('mapping files: each bad entry is refused with a sentence naming it', () => {
    const good = parseMapping(
      { tools: { t: { kind: 'delete_files', path: ['a', 'b'] }, u: { kind: 'shell' } } },
      'm.json',
    );
    assert.ok(typeof good !== 'string');
    assert.deepEqual((good as Mapping).get('t'), { kind: 'delete_files', paths: ['a', 'b'], suspicious: false });
    const bad: Array<[unknown, RegExp]> = [
      [[], /must hold a JSON object/],
      [{ tools: {}, extra: 1 }, /"extra" is not a known member/],
      [{ tools: { t: { kind: 'nuke' } } }, /tools\."t"\.kind must be one of read_file/],
      [{ tools: { t: { kind: 'read_file' } } }, /tools\."t"\.path is required for read_file/],
      [{ tools: { t: { kind: 'shell', path: 'p' } } }, /does not apply to shell/],
      [{ tools: { t: { kind: 'outbound_transfer', suspicious: false } } }, /cannot be false/],
      [{ tools: { t: { kind: 'read_file', path: 'p', prompt: 'x' } } }, /"prompt" is not a known member/],
      [{ tools: { t: { kind: 'read_file', path: 3 } } }, /path must name the argument/],
    ];
    for (const [value, message] of bad) {
      const out = parseMapping(value, 'm.json');
      assert.equal(typeof out, 'string', JSON.stringify(value));
      assert.match(out as string, /^The mapping file m\.json is invalid: /);
      assert.match(out as string, message);
    }
  });
});

describe('korvane-mcp-guard command line', () => {
  test('usage problems and a server that cannot start exit 2 with one sentence, before anything is relayed', () => {
    const cases: Array<[string[], RegExp]> = [
      [[], /expected -- and the server command/],
      [['--name'], /--name needs a value/],
      [['--frobnicate', '--', 'x'], /unknown option --frobnicate/],
      [['server.js'], /put -- before the server command/],
      [
        ['--map', '/nonexistent/map.json', '--', process.execPath],
        /Cannot read the mapping file \/nonexistent\/map\.json \(ENOENT\)/,
      ],
      [
        ['--', '/nonexistent/server'],
        /cannot start the MCP server \/nonexistent\/server: spawn \/nonexistent\/server ENOENT/,
      ],
    ];
    for (const [args, message] of cases) {
      const run = spawnSync(process.execPath, [GUARD, ...args], { input: '', encoding: 'utf8', timeout: 20_000 });
      assert.equal(run.status, 2, `${args.join(' ')}: ${run.stderr}`);
      assert.equal(run.stdout, '', args.join(' '));
      assert.match(run.stderr, message);
    }
  });
});
