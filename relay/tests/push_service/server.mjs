// A Web Push service for the relay's tests, on loopback over TLS. It holds the browser's side of
// N subscriptions (a P-256 key pair and an auth secret each), takes what the relay posts to
// /push/N, decrypts it with http_ece (an aes128gcm implementation independent of the relay's) and
// checks the VAPID token with jose against the key the relay sent. One JSON line per push on
// standard output. POST /control/N {answers: [status…], delayMs} scripts the next answers.
//   node server.mjs CERT KEY N
import { createECDH, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import https from 'node:https';
import ece from 'http_ece';
import { decodeProtectedHeader, importJWK, jwtVerify } from 'jose';

const [cert, key, count] = process.argv.slice(2);
const subscriptions = Array.from({ length: Number(count) }, () => {
  const ecdh = createECDH('prime256v1');
  ecdh.generateKeys();
  return { ecdh, auth: randomBytes(16), answers: [], delayMs: 0 };
});
const b64 = (buffer) => Buffer.from(buffer).toString('base64url');

function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) reject(new Error('body too large'));
      else chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

async function checkToken(authorization, audience) {
  const match = /^vapid t=([^,\s]+),\s*k=([A-Za-z0-9_-]+)$/.exec(authorization ?? '');
  if (!match) return { ok: false, error: 'no vapid authorization' };
  const [, token, k] = match;
  const point = Buffer.from(k, 'base64url');
  if (point.length !== 65 || point[0] !== 4) return { ok: false, k, error: 'k is not a P-256 point' };
  const jwk = { kty: 'EC', crv: 'P-256', x: b64(point.subarray(1, 33)), y: b64(point.subarray(33)) };
  try {
    const { payload } = await jwtVerify(token, await importJWK(jwk, 'ES256'), {
      algorithms: ['ES256'],
      audience,
    });
    return { ok: true, k, header: decodeProtectedHeader(token), claims: payload };
  } catch (e) {
    return { ok: false, k, error: String(e.message ?? e) };
  }
}

const server = https.createServer({ cert: readFileSync(cert), key: readFileSync(key) }, async (req, res) => {
  try {
    const control = /^\/control\/(\d+)$/.exec(req.url);
    const push = /^\/push\/(\d+)$/.exec(req.url);
    const sub = subscriptions[Number((control ?? push)?.[1] ?? -1)];
    if (!sub || req.method !== 'POST') {
      res.writeHead(404).end();
      return;
    }
    const body = await readBody(req, 16384);
    if (control) {
      const wanted = JSON.parse(body.toString('utf8'));
      sub.answers = wanted.answers ?? [];
      sub.delayMs = wanted.delayMs ?? 0;
      res.writeHead(204).end();
      return;
    }
    const at = Date.now();
    const status = sub.answers.length ? sub.answers.shift() : 201;
    const line = {
      sub: Number(push[1]),
      at,
      status,
      ttl: req.headers.ttl,
      urgency: req.headers.urgency,
      topic: req.headers.topic,
      encoding: req.headers['content-encoding'],
      size: body.length,
      jwt: await checkToken(req.headers.authorization, `https://127.0.0.1:${server.address().port}`),
    };
    try {
      line.plaintext = ece
        .decrypt(body, { version: 'aes128gcm', privateKey: sub.ecdh, authSecret: b64(sub.auth) })
        .toString('utf8');
    } catch (e) {
      line.decryptError = String(e.message ?? e);
    }
    process.stdout.write(`${JSON.stringify(line)}\n`);
    setTimeout(() => {
      if (status === 429) res.setHeader('Retry-After', '1');
      res.writeHead(status).end();
    }, sub.delayMs);
  } catch {
    res.writeHead(400).end();
  }
});

server.listen(0, '127.0.0.1', () => {
  const described = subscriptions.map((s) => ({ p256dh: b64(s.ecdh.getPublicKey()), auth: b64(s.auth) }));
  process.stdout.write(`${JSON.stringify({ port: server.address().port, subscriptions: described })}\n`);
});
