// Network faults and busy answers against a small loopback stand-in server: the real broker cannot
// be made to drop connections or run out of budget on demand. Submissions are retried with the same
// requestId, retries are bounded, and a cancelled wait grants nothing.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { KorvaneClient } from '../src/index.js';

const TOKEN = 'c0ffee'.repeat(10) + 'c0ff';

interface Seen {
  method: string;
  url: string;
  headers: IncomingMessage['headers'];
  body: string;
}

type Handler = (seen: Seen, res: ServerResponse, index: number) => void;

async function standIn(handler: Handler): Promise<{ server: Server; endpoint: string; seen: Seen[] }> {
  const seen: Seen[] = [];
  const server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', () => {
      const entry = {
        method: req.method ?? '',
        url: req.url ?? '',
        headers: req.headers,
        body: Buffer.concat(chunks).toString(),
      };
      seen.push(entry);
      handler(entry, res, seen.length - 1);
    });
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()));
  const { port } = server.address() as AddressInfo;
  return { server, endpoint: `http://127.0.0.1:${port}`, seen };
}

function close(server: Server): Promise<void> {
  server.closeAllConnections();
  return new Promise((r) => server.close(() => r()));
}

function record(id: string, requestId: string, state: string) {
  return {
    id,
    clientId: '6f1c2b8e-5d0a-4a7e-9c1b-0d2e3f405162',
    requestId,
    createdAt: '2026-12-16T09:00:00+00:00',
    expiresAt: Date.now() + 120_000,
    state,
    attempt: {
      agent: 'agent',
      kind: 'read_file',
      resource: '/tmp/a',
      fileCount: 1,
      suspicious: false,
      knownExecutable: false,
    },
    assessment: { risk: 'SAFE', score: 5, explanation: 'No configured risk indicators matched this action.' },
    reason: 'Action permitted by current policy.',
    choice: null,
  };
}

function json(res: ServerResponse, status: number, body: unknown): void {
  res.writeHead(status, { 'Content-Type': 'application/json' }).end(JSON.stringify(body));
}

const ID = '0b8e4a52-8c1e-4f7a-b2f3-6d5c4b3a2910';

describe('network faults and busy answers', () => {
  test('dropped connections are retried with the same requestId, for the submission and the poll', async () => {
    let submissions = 0;
    let polls = 0;
    const { server, endpoint, seen } = await standIn((entry, res) => {
      if (entry.method === 'POST' && entry.url === '/v1/requests') {
        if (++submissions <= 2) return void res.socket?.destroy();
        const input = JSON.parse(entry.body) as { requestId: string };
        return json(res, 200, record(ID, input.requestId, 'pending'));
      }
      if (entry.method === 'GET' && entry.url === `/v1/requests/${ID}`) {
        if (++polls === 1) return void res.socket?.destroy();
        return json(res, 200, record(ID, 'x', 'ready'));
      }
      if (entry.method === 'POST' && entry.url === `/v1/requests/${ID}/consume`) {
        return json(res, 200, { permitted: true, request: record(ID, 'x', 'consumed') });
      }
      json(res, 404, { error: 'Unknown endpoint.' });
    });
    try {
      const client = new KorvaneClient({ endpoint, token: TOKEN, env: {}, retryDelayMs: 10, pollIntervalMs: 10 });
      const result = await client.request({ kind: 'read_file', resource: '/tmp/a' });
      assert.equal(result.status, 'permitted');

      const posts = seen.filter((s) => s.url === '/v1/requests');
      assert.equal(posts.length, 3);
      const bodies = posts.map((s) => JSON.parse(s.body) as Record<string, unknown>);
      assert.deepEqual(Object.keys(bodies[0]!), ['requestId', 'kind', 'resource', 'fileCount']);
      assert.match(
        String(bodies[0]!.requestId),
        /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/,
      );
      for (const body of bodies) assert.deepEqual(body, bodies[0]);
      assert.deepEqual(bodies[0], {
        requestId: bodies[0]!.requestId,
        kind: 'read_file',
        resource: '/tmp/a',
        fileCount: 1,
      });

      assert.deepEqual(
        seen.map((s) => `${s.method} ${s.url}`),
        [
          'POST /v1/requests',
          'POST /v1/requests',
          'POST /v1/requests',
          `GET /v1/requests/${ID}`,
          `GET /v1/requests/${ID}`,
          `POST /v1/requests/${ID}/consume`,
        ],
      );
      for (const s of seen) {
        assert.equal(s.headers.host, endpoint.slice('http://'.length));
        assert.equal(s.headers.authorization, `Bearer ${TOKEN}`);
        assert.equal(s.headers.origin, undefined);
      }
      assert.equal(posts[0]!.headers['content-type'], 'application/json');
    } finally {
      await close(server);
    }
  });

  test('429 answers are waited out: submission and consume are repeated, polling slows down', async () => {
    const counts = { post: 0, get: 0, consume: 0 };
    const busy = (res: ServerResponse) => json(res, 429, { error: 'Local service is busy.' });
    const { server, endpoint, seen } = await standIn((entry, res) => {
      if (entry.url === '/v1/requests') {
        if (++counts.post === 1) return busy(res);
        return json(res, 200, record(ID, JSON.parse(entry.body).requestId, 'pending'));
      }
      if (entry.url === `/v1/requests/${ID}`) {
        if (++counts.get <= 2) return json(res, 429, { error: 'Local request rate limit reached.' });
        return json(res, 200, record(ID, 'x', 'ready'));
      }
      if (++counts.consume === 1) return busy(res);
      json(res, 200, { permitted: true, request: record(ID, 'x', 'consumed') });
    });
    try {
      const client = new KorvaneClient({ endpoint, token: TOKEN, env: {}, retryDelayMs: 10, pollIntervalMs: 10 });
      const result = await client.request({ kind: 'read_file', resource: '/tmp/a' });
      assert.equal(result.status, 'permitted');
      assert.deepEqual(counts, { post: 2, get: 3, consume: 2 });
      const bodies = seen.filter((s) => s.url === '/v1/requests').map((s) => s.body);
      assert.equal(bodies[0], bodies[1]);
    } finally {
      await close(server);
    }
  });

  test('a broker that stays busy ends a submission with its sentence', async () => {
    const { server, endpoint, seen } = await standIn((_entry, res) =>
      json(res, 429, { error: 'Local request rate limit reached.' }),
    );
    try {
      const client = new KorvaneClient({ endpoint, token: TOKEN, env: {}, retries: 2, retryDelayMs: 5 });
      const result = await client.request({ kind: 'read_file', resource: '/tmp/a' });
      assert.deepEqual(result, { status: 'error', message: 'Local request rate limit reached.' });
      assert.equal(seen.length, 3);
    } finally {
      await close(server);
    }
  });

  test('retries are bounded and the failure names the endpoint, never the token', async () => {
    const { server, endpoint, seen } = await standIn((_entry, res) => void res.socket?.destroy());
    try {
      const client = new KorvaneClient({ endpoint, token: TOKEN, env: {}, retries: 3, retryDelayMs: 5 });
      const result = await client.request({ kind: 'shell', resource: 'command' });
      assert.equal(seen.length, 4);
      assert.equal(result.status, 'error');
      if (result.status === 'error') {
        assert.match(result.message, new RegExp(`^Cannot reach the Korvane broker at ${endpoint} \\(ECONNRESET\\);`));
        assert.ok(!result.message.includes(TOKEN));
      }
    } finally {
      await close(server);
    }
  });

  test('a refused connection is an error once the retries run out, saying what the app reports', async () => {
    const { server, endpoint } = await standIn(() => undefined);
    await close(server); // the port is now closed
    // A process named like the app stands in for a running Korvane; an ended one for a closed app.
    const dir = mkdtempSync(join(tmpdir(), 'korvane-whereabouts-'));
    copyFileSync('/bin/sleep', join(dir, 'korvane'));
    const app = spawn(join(dir, 'korvane'), ['60'], { stdio: 'ignore' });
    const gone = spawn('/bin/true');
    await new Promise((r) => gone.on('exit', r));
    const other = 'http://127.0.0.1:1';
    const cases: Array<[string, object | undefined, RegExp]> = [
      ['no endpoint file', undefined, /; check that Korvane is running and its permission service is switched on/],
      ['app not running', { endpoint, pid: gone.pid }, /: Korvane is not running; start Korvane/],
      ['service off', { endpoint: null, pid: app.pid }, /: Korvane is running but its permission service is off;/],
      ['service ended', { endpoint, pid: app.pid }, /: Korvane is running but its permission service is off;/],
      [
        'service moved',
        { endpoint: other, pid: app.pid },
        /: Korvane's permission service now listens at http:\/\/127\.0\.0\.1:1;/,
      ],
    ];
    try {
      for (const [name, file, pattern] of cases) {
        const config = join(dir, name.replace(/ /g, '-'));
        mkdirSync(join(config, 'korvane'), { recursive: true });
        if (file) writeFileSync(join(config, 'korvane', 'endpoint.json'), JSON.stringify(file), { mode: 0o600 });
        const client = new KorvaneClient({
          endpoint,
          token: TOKEN,
          env: { XDG_CONFIG_HOME: config },
          retries: 1,
          retryDelayMs: 5,
        });
        const result = await client.request({ kind: 'read_file', resource: '/tmp/a' });
        assert.equal(result.status, 'error', name);
        if (result.status === 'error') {
          assert.match(result.message, /\(ECONNREFUSED\)/, name);
          assert.match(result.message, pattern, name);
        }
      }
    } finally {
      app.kill();
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('cancelling a pending wait grants nothing and stops polling', async () => {
    const { server, endpoint, seen } = await standIn((_entry, res) => json(res, 200, record(ID, 'x', 'pending')));
    try {
      const abort = new AbortController();
      const client = new KorvaneClient({ endpoint, token: TOKEN, env: {}, pollIntervalMs: 20 });
      const result = await client.request(
        { kind: 'read_file', resource: '/tmp/a' },
        { signal: abort.signal, onPending: () => setTimeout(() => abort.abort(), 50) },
      );
      assert.deepEqual(result, {
        status: 'error',
        message: 'The permission request was cancelled; no permission was granted.',
      });
      await new Promise((r) => setTimeout(r, 100)); // let a poll that was in flight land
      const count = seen.length;
      await new Promise((r) => setTimeout(r, 150));
      assert.equal(seen.length, count);
      assert.ok(!seen.some((s) => s.url.endsWith('/consume')));
    } finally {
      await close(server);
    }
  });
});
