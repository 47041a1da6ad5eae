// Starts korvane-mcp-guard with the official MCP client on its stdio, in front of a real server,
// asking the real broker run by the C++ harness.

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import type { CallToolResult } from '@modelcontextprotocol/sdk/types.js';
import { exchange } from '../src/http.js';
import type { PermissionRequest } from '../src/types.js';
import { PACKAGE_DIR, type BrokerHarness } from './harness.js';

export const GUARD = join(PACKAGE_DIR, 'dist', 'src', 'mcp', 'cli.js');
export const FS_SERVER = join(
  PACKAGE_DIR,
  'node_modules',
  '@modelcontextprotocol',
  'server-filesystem',
  'dist',
  'index.js',
);
export const ROGUE = join(PACKAGE_DIR, 'dist', 'test', 'fixtures', 'rogue-server.js');

export interface Guarded {
  client: Client;
  stderr: () => string;
  exited: Promise<number | null>;
  close: () => Promise<void>;
}

/** Starts the guard (with the official client on its stdio) in front of `server`. */
export async function guarded(
  harness: BrokerHarness,
  server: string[],
  options: { guardArgs?: string[]; token?: string } = {},
): Promise<Guarded> {
  const transport = new StdioClientTransport({
    command: process.execPath,
    args: [GUARD, ...(options.guardArgs ?? []), '--', process.execPath, ...server],
    env: {
      PATH: process.env.PATH ?? '',
      HOME: process.env.HOME ?? '',
      KORVANE_ENDPOINT: harness.endpoint,
      KORVANE_TOKEN: options.token ?? harness.token,
      XDG_CONFIG_HOME: '/nonexistent',
    },
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr?.on('data', (chunk: Buffer) => (stderr += chunk.toString('utf8')));
  const client = new Client({ name: 'guard-test', version: '1.0.0' });
  let exit: (code: number | null) => void = () => undefined;
  const exited = new Promise<number | null>((r) => (exit = r));
  await client.connect(transport);
  const pid = transport.pid;
  const child = pid === null ? undefined : pid;
  // StdioClientTransport keeps the process private; watch for its end through /proc.
  const watch = setInterval(() => {
    if (child === undefined || !existsSync(`/proc/${child}`)) {
      clearInterval(watch);
      exit(null);
    }
  }, 50);
  return {
    client,
    stderr: () => stderr,
    exited,
    close: async () => {
      clearInterval(watch);
      await client.close();
    },
  };
}

export function text(result: CallToolResult): string {
  return result.content.map((c) => (c.type === 'text' ? c.text : '')).join('');
}

export async function brokerRequest(harness: BrokerHarness, id: string): Promise<PermissionRequest> {
  const answer = await exchange({
    endpoint: harness.endpoint,
    token: harness.token,
    method: 'GET',
    path: `/v1/requests/${id}`,
    timeoutMs: 5000,
  });
  assert.equal(answer.status, 200, answer.body);
  return JSON.parse(answer.body) as PermissionRequest;
}
