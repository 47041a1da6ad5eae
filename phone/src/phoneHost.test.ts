// @vitest-environment node
// The phone's relay exchange against a real HTTP server on loopback.
import { createServer, type IncomingMessage, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { ReplacementUnsupported } from '@shared/credentialRenewal';
import { phoneRelayHost } from './phoneHost';

const CREDENTIAL = 'A'.repeat(43);
const ENVELOPE = 'aGVhZGVy.a2V5.aXY.Y2lwaGVy.dGFn';

interface Seen {
  method: string;
  url: string;
  headers: IncomingMessage['headers'];
  body: string;
}

let server: Server;
let url = '';
let answer: (seen: Seen) => { status: number; body: string; headers?: Record<string, string> };
const seen: Seen[] = [];

beforeAll(async () => {
  server = createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      const s = { method: req.method ?? '', url: req.url ?? '', headers: req.headers, body };
      seen.push(s);
      const a = answer(s);
      res.writeHead(a.status, { 'Content-Type': 'application/json', ...a.headers });
      res.end(a.body);
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  url = `http://127.0.0.1:${(server.address() as AddressInfo).port}/functions/v1/approval-relay`;
});

afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

describe('phone relay exchange', () => {
  const host = () => phoneRelayHost({ relayUrl: url });

  it('fetches with GET and posts with POST, with the bearer credential and no caching', async () => {
    answer = (s) =>
      s.method === 'GET' ? { status: 200, body: '{"messages":[]}' } : { status: 202, body: '{"queued":true}' };
    seen.length = 0;
    await expect(host().exchange(CREDENTIAL, null)).resolves.toEqual({ messages: [] });
    await expect(host().exchange(CREDENTIAL, ENVELOPE)).resolves.toEqual({ queued: true });
    expect(seen.map((s) => [s.method, s.headers.authorization, s.headers['cache-control']])).toEqual([
      ['GET', `Bearer ${CREDENTIAL}`, 'no-store'],
      ['POST', `Bearer ${CREDENTIAL}`, 'no-store'],
    ]);
    expect(seen[1].headers['content-type']).toBe('application/jose');
    expect(seen[1].body).toBe(ENVELOPE);
  });

  it.each([
    ['a POST answered 200', ENVELOPE, { status: 200, body: '{"queued":true}' }, 'Relay exchange unconfirmed.'],
    ['a GET answered 202', null, { status: 202, body: '{"messages":[]}' }, 'Relay exchange unconfirmed.'],
    ['a redirect', null, { status: 302, body: '', headers: { Location: '/elsewhere' } }, 'Relay exchange unconfirmed.'],
    ['a reply that is not JSON', null, { status: 200, body: 'messages' }, 'Invalid relay response.'],
    [
      'a reply of 1100001 bytes',
      null,
      { status: 200, body: `"${'x'.repeat(1_099_999)}"` },
      'Relay response too large.',
    ],
  ])('refuses %s', async (_name, envelope, reply, message) => {
    answer = () => reply;
    await expect(host().exchange(CREDENTIAL, envelope)).rejects.toThrow(message);
  });

  it('accepts a reply of exactly 1100000 bytes', async () => {
    answer = () => ({ status: 200, body: `"${'x'.repeat(1_099_998)}"` });
    await expect(host().exchange(CREDENTIAL, null)).resolves.toHaveLength(1_099_998);
  });

  it('refuses a malformed credential or envelope before any request', async () => {
    seen.length = 0;
    await expect(host().exchange('A'.repeat(42), null)).rejects.toThrow('Invalid relay credential.');
    await expect(host().exchange(`${'A'.repeat(42)}=`, null)).rejects.toThrow('Invalid relay credential.');
    await expect(host().exchange(CREDENTIAL, 'a.b.c.d')).rejects.toThrow('Invalid encrypted message.');
    await expect(host().exchange(CREDENTIAL, 'a.b.c.d.e+')).rejects.toThrow('Invalid encrypted message.');
    expect(seen).toHaveLength(0);
  });

  it('replaces the relay credential with one POST of the new one, authorised by the old one', async () => {
    const next = 'B'.repeat(43);
    answer = () => ({ status: 200, body: '{"replaced":true}' });
    seen.length = 0;
    await expect(host().replaceCredential!(CREDENTIAL, next)).resolves.toBeUndefined();
    expect(seen.map((s) => [s.method, s.url, s.headers.authorization, s.headers['content-type']])).toEqual([
      ['POST', '/functions/v1/approval-credential', `Bearer ${CREDENTIAL}`, 'application/json'],
    ]);
    expect(JSON.parse(seen[0].body)).toEqual({ credential: next });
  });

  it.each([
    ['a 401', { status: 401, body: '{"error":"Unauthorized."}' }],
    ['a 503', { status: 503, body: '{"error":"The relay is unavailable."}' }],
    ['a 200 without the confirmation', { status: 200, body: '{"replaced":false}' }],
    ['a 200 that is not JSON', { status: 200, body: 'replaced' }],
  ])('counts %s as an unconfirmed replacement', async (_name, reply) => {
    answer = () => reply;
    await expect(host().replaceCredential!(CREDENTIAL, 'B'.repeat(43))).rejects.toThrow(
      'Relay credential unconfirmed.',
    );
  });

  it('tells a relay without the replacement route (404) from one that failed', async () => {
    answer = () => ({ status: 404, body: '{"error":"Not found."}' });
    const refused = host().replaceCredential!(CREDENTIAL, 'B'.repeat(43));
    await expect(refused).rejects.toBeInstanceOf(ReplacementUnsupported);
  });

  it('sends no malformed credential', async () => {
    seen.length = 0;
    await expect(host().replaceCredential!(CREDENTIAL, `${'B'.repeat(42)}=`)).rejects.toThrow(
      'Invalid relay credential.',
    );
    expect(seen).toHaveLength(0);
  });
});
