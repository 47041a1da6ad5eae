// One HTTP/1.1 exchange with the loopback broker over node:http, one connection per call.
// A failure to get any answer (refused, reset, timed out) is a NetworkError, which callers may retry;
// every HTTP answer, whatever its status, is returned as a value.

import { request as httpRequest } from 'node:http';

export interface HttpAnswer {
  status: number;
  contentType: string;
  body: string;
}

export class NetworkError extends Error {
  constructor(readonly code: string) {
    super(`network error ${code}`);
    this.name = 'NetworkError';
  }
}

/** Broker answers are small JSON records; anything larger is cut off and treated as a network fault. */
const MAX_ANSWER_BYTES = 1 << 20;

export interface Exchange {
  endpoint: string; // "http://127.0.0.1:PORT"
  token: string;
  method: 'GET' | 'POST';
  path: string;
  body?: string;
  timeoutMs: number;
  signal?: AbortSignal;
}

export function exchange(x: Exchange): Promise<HttpAnswer> {
  const url = new URL(x.endpoint);
  const headers: Record<string, string> = {
    // The broker compares Host byte for byte with its own listener address.
    Host: `${url.hostname}:${url.port}`,
    Authorization: `Bearer ${x.token}`,
    Accept: 'application/json',
  };
  if (x.body !== undefined) {
    headers['Content-Type'] = 'application/json';
    headers['Content-Length'] = String(Buffer.byteLength(x.body));
  }
  return new Promise<HttpAnswer>((resolve, reject) => {
    let settled = false;
    const fail = (code: string) => {
      if (settled) return;
      settled = true;
      req.destroy();
      reject(new NetworkError(code));
    };
    const req = httpRequest(
      {
        host: url.hostname,
        port: Number(url.port),
        method: x.method,
        path: x.path,
        headers,
        agent: false,
        signal: x.signal,
      },
      (res) => {
        const chunks: Buffer[] = [];
        let size = 0;
        res.on('data', (chunk: Buffer) => {
          size += chunk.length;
          if (size > MAX_ANSWER_BYTES) {
            fail('EANSWERTOOLARGE');
            return;
          }
          chunks.push(chunk);
        });
        res.on('error', (err: NodeJS.ErrnoException) => fail(err.code ?? 'ECONNRESET'));
        res.on('aborted', () => fail('ECONNRESET'));
        res.on('end', () => {
          if (settled) return;
          settled = true;
          resolve({
            status: res.statusCode ?? 0,
            contentType: String(res.headers['content-type'] ?? ''),
            body: Buffer.concat(chunks).toString('utf8'),
          });
        });
      },
    );
    req.setTimeout(x.timeoutMs, () => fail('ETIMEDOUT'));
    req.on('error', (err: NodeJS.ErrnoException) =>
      fail(err.name === 'AbortError' ? 'ABORTED' : (err.code ?? 'ECONNRESET')),
    );
    req.end(x.body);
  });
}
