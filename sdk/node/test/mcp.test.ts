// korvane-mcp-guard between the official MCP client and the published filesystem server, asking
// the real broker: what passes unchanged, what waits for the user, and what is refused.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import type { CallToolResult } from '@modelcontextprotocol/sdk/types.js';
import { planCall } from '../src/mcp/mapping.js';
import { BrokerHarness } from './harness.js';
import { brokerRequest, FS_SERVER, guarded, text } from './mcpHarness.js';

describe('korvane-mcp-guard with the filesystem server', () => {
  let harness: BrokerHarness;
  let root: string;
  let open: string;
  let protectedDir: string;

  before(async () => {
    harness = await BrokerHarness.start();
    root = mkdtempSync(join(tmpdir(), 'korvane-mcp-'));
    open = join(root, 'open');
    protectedDir = join(root, 'protected');
    mkdirSync(open);
    mkdirSync(protectedDir);
    writeFileSync(join(open, 'notes.txt'), 'plain notes');
    writeFileSync(join(protectedDir, 'ledger.txt'), 'original');
    const settings = {
      protectedFolders: [protectedDir],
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

  test('tools/list passes unchanged and the default mapping covers every tool the server offers', async () => {
    const direct = new Client({ name: 'direct', version: '1.0.0' });
    await direct.connect(
      new StdioClientTransport({ command: process.execPath, args: [FS_SERVER, root], stderr: 'pipe' }),
    );
    const g = await guarded(harness, [FS_SERVER, root]);
    try {
      const tools = (await g.client.listTools()).tools;
      assert.deepEqual(tools, (await direct.listTools()).tools);

      const a = join(root, 'open', 'a.txt');
      const b = join(root, 'open', 'b.txt');
      const sample: Record<string, unknown> = { path: a, paths: [a, b], source: a, destination: b, content: 'x' };
      const table: Record<string, string> = {};
      for (const tool of tools) {
        const args = Object.fromEntries(
          Object.keys(tool.inputSchema.properties ?? {})
            .filter((k) => k in sample)
            .map((k) => [k, sample[k]]),
        );
        const plan = planCall(new Map(), tool.name, args, root);
        table[tool.name] = plan.actions.map((x) => `${x.kind} ${x.resource.replace(root, 'ROOT')}`).join(', ');
      }
      assert.deepEqual(table, {
        read_file: 'read_file ROOT/open/a.txt',
        read_text_file: 'read_file ROOT/open/a.txt',
        read_media_file: 'read_file ROOT/open/a.txt',
        read_multiple_files: 'read_file ROOT/open/a.txt, read_file ROOT/open/b.txt',
        write_file: 'modify_files ROOT/open/a.txt',
        edit_file: 'modify_files ROOT/open/a.txt',
        create_directory: 'modify_files ROOT/open/a.txt',
        list_directory: 'read_file ROOT/open/a.txt',
        list_directory_with_sizes: 'read_file ROOT/open/a.txt',
        directory_tree: 'read_file ROOT/open/a.txt',
        move_file: 'modify_files ROOT/open/a.txt, modify_files ROOT/open/b.txt',
        search_files: 'read_file ROOT/open/a.txt',
        get_file_info: 'read_file ROOT/open/a.txt',
        // Takes no path: asked as a command rather than let through.
        list_allowed_directories: 'shell command',
      });
    } finally {
      await g.close();
      await direct.close();
    }
  });

  test('a read the policy allows returns the content without asking anyone', async () => {
    const g = await guarded(harness, [FS_SERVER, root]);
    try {
      const result = (await g.client.callTool({
        name: 'read_text_file',
        arguments: { path: join(open, 'notes.txt') },
      })) as CallToolResult;
      assert.equal(result.isError, undefined);
      assert.equal(text(result), 'plain notes');
      assert.deepEqual(await harness.pending(), []);
    } finally {
      await g.close();
    }
  });

  test('a change in a protected folder waits with progress; Block refuses it and the file is untouched', async () => {
    const g = await guarded(harness, [FS_SERVER, root]);
    try {
      const ledger = join(protectedDir, 'ledger.txt');
      const progress: string[] = [];
      const call = g.client.callTool(
        { name: 'write_file', arguments: { path: ledger, content: 'changed' } },
        undefined,
        {
          onprogress: (p) => progress.push(p.message ?? ''),
        },
      );
      const id = await harness.waitForNewPending();
      const request = await brokerRequest(harness, id);
      assert.equal(request.attempt.kind, 'modify_files');
      assert.equal(request.attempt.resource, ledger);
      assert.equal(await harness.decide(id, 'BLOCK'), 'ok');
      const result = (await call) as CallToolResult;
      assert.equal(result.isError, true);
      assert.equal(
        text(result),
        `Korvane denied the call to write_file (changing ${ledger}): User denied this permission request.`,
      );
      assert.ok(progress.includes('Waiting for your decision in Korvane.'), JSON.stringify(progress));
      assert.equal(readFileSync(ledger, 'utf8'), 'original');

      // move_file asks about both ends; blocking the first refuses the whole call.
      const moved = g.client.callTool({
        name: 'move_file',
        arguments: { source: ledger, destination: join(open, 'ledger.txt') },
      });
      assert.equal(await harness.decide(await harness.waitForNewPending([id]), 'BLOCK'), 'ok');
      assert.equal(((await moved) as CallToolResult).isError, true);
      assert.equal(readFileSync(ledger, 'utf8'), 'original');
      assert.equal(existsSync(join(open, 'ledger.txt')), false);
    } finally {
      await g.close();
    }
  });

  test('Allow once runs exactly that call; the same call again asks again', async () => {
    const g = await guarded(harness, [FS_SERVER, root]);
    try {
      const ledger = join(protectedDir, 'ledger.txt');
      const write = (content: string) =>
        g.client.callTool({ name: 'write_file', arguments: { path: ledger, content } }) as Promise<CallToolResult>;
      const first = write('approved');
      const id = await harness.waitForNewPending();
      assert.equal(await harness.decide(id, 'ALLOW_ONCE'), 'ok');
      assert.equal((await first).isError, undefined);
      assert.equal(readFileSync(ledger, 'utf8'), 'approved');
      assert.equal((await brokerRequest(harness, id)).state, 'consumed');

      const second = write('approved');
      const again = await harness.waitForNewPending([id]);
      assert.notEqual(again, id);
      writeFileSync(ledger, 'reset');
      assert.equal(await harness.decide(again, 'BLOCK'), 'ok');
      assert.equal((await second).isError, true);
      assert.equal(readFileSync(ledger, 'utf8'), 'reset');
    } finally {
      await g.close();
    }
  });

  test('an unknown tool is asked as a command, and the guard says so once', async () => {
    const g = await guarded(harness, [FS_SERVER, root]);
    try {
      for (let i = 0; i < 2; i++) {
        const call = g.client.callTool({ name: 'list_allowed_directories', arguments: {} });
        const id = await harness.waitForNewPending();
        const request = await brokerRequest(harness, id);
        assert.deepEqual([request.attempt.kind, request.attempt.resource], ['shell', 'command']);
        assert.equal(await harness.decide(id, 'ALLOW_ONCE'), 'ok');
        assert.match(text((await call) as CallToolResult), /Allowed directories/);
      }
      assert.equal(g.stderr().split('no mapping describes the tool "list_allowed_directories"').length, 2, g.stderr());
    } finally {
      await g.close();
    }
  });

  test('a mapping file overrides the default rule; a bad entry stops the guard before the server starts', async () => {
    const map = join(root, 'map.json');
    writeFileSync(
      map,
      JSON.stringify({ tools: { read_text_file: { kind: 'read_file', path: 'path', suspicious: true } } }),
    );
    const g = await guarded(harness, [FS_SERVER, root], { guardArgs: ['--map', map] });
    try {
      const call = g.client.callTool({ name: 'read_text_file', arguments: { path: join(open, 'notes.txt') } });
      const id = await harness.waitForNewPending();
      assert.equal((await brokerRequest(harness, id)).attempt.kind, 'shell');
      assert.equal(await harness.decide(id, 'BLOCK'), 'ok');
      assert.equal(((await call) as CallToolResult).isError, true);
    } finally {
      await g.close();
    }

    const marker = join(root, 'server-started');
    writeFileSync(map, JSON.stringify({ tools: { write_file: { kind: 'modify_file', path: 'path' } } }));
    const starts = `require('fs').writeFileSync(${JSON.stringify(marker)}, '')`;
    await assert.rejects(guarded(harness, ['-e', starts], { guardArgs: ['--map', map] }));
    assert.equal(existsSync(marker), false);
  });

  test('a refused token and a stopped Korvane refuse the call with how to fix it, touching nothing', async () => {
    const ledger = join(protectedDir, 'ledger.txt');
    writeFileSync(ledger, 'original');
    const refused = await guarded(harness, [FS_SERVER, root], { token: '0'.repeat(64) });
    try {
      const result = (await refused.client.callTool({
        name: 'write_file',
        arguments: { path: ledger, content: 'x' },
      })) as CallToolResult;
      assert.equal(result.isError, true);
      assert.match(text(result), /Invalid or revoked integration token\. Enrol the agent again/);
    } finally {
      await refused.close();
    }

    const g = await guarded(harness, [FS_SERVER, root]);
    try {
      assert.equal(await harness.stopBroker(), 'ok');
      const result = (await g.client.callTool({
        name: 'read_text_file',
        arguments: { path: join(open, 'notes.txt') },
      })) as CallToolResult;
      assert.equal(result.isError, true);
      assert.match(
        text(result),
        /could not be asked .* so it did not run: Cannot reach the Korvane broker .*switched on/,
      );
      assert.equal(readFileSync(ledger, 'utf8'), 'original');
    } finally {
      await g.close();
      await harness.startBroker();
    }
  });
});
