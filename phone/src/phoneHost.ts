// The phone's relay host: the pairing state kept in this browser's IndexedDB (private keys stay
// on the phone), and the relay mailbox reached with fetch on the relay's own origin.
import { ReplacementUnsupported } from '@shared/credentialRenewal';
import type { PhoneHost } from '@shared/phoneApprovals';
import labels from '../../protocol/labels.json';

export const RELAY_PATH = labels.relayPath;
export const CREDENTIAL_PATH = labels.credentialPath;
const DB_NAME = 'korvane-phone';
const STORE = 'pairing';
const KEY = 'state-v1';
const MAX_REPLY_BYTES = 1_100_000;
const MAX_ENVELOPE_BYTES = 32_768;
const CREDENTIAL = /^[A-Za-z0-9_-]{43}$/;
const ENVELOPE = /^[A-Za-z0-9_-]*(\.[A-Za-z0-9_-]*){4}$/;
const TIMEOUT_MS = 10_000;

function request<T>(operation: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    operation.onsuccess = () => resolve(operation.result);
    operation.onerror = () => reject(operation.error ?? new Error('Storage failed.'));
  });
}

function openDatabase(): Promise<IDBDatabase> {
  if (typeof indexedDB === 'undefined') return Promise.reject(new Error('Device storage unavailable.'));
  const opening = indexedDB.open(DB_NAME, 1);
  opening.onupgradeneeded = () => opening.result.createObjectStore(STORE);
  return request(opening);
}

async function withStore<T>(mode: IDBTransactionMode, work: (store: IDBObjectStore) => IDBRequest<T>): Promise<T> {
  const db = await openDatabase();
  try {
    const tx = db.transaction(STORE, mode);
    const result = await request(work(tx.objectStore(STORE)));
    await new Promise<void>((resolve, reject) => {
      tx.oncomplete = () => resolve();
      tx.onabort = tx.onerror = () => reject(tx.error ?? new Error('Storage failed.'));
    });
    return result;
  } finally {
    db.close();
  }
}

class ReplyTooLarge extends Error {}

/** Reads the body up to the relay reply limit, failing as soon as it would pass it. */
async function readCapped(response: Response): Promise<string> {
  const reader = response.body?.getReader();
  if (!reader) return '';
  const chunks: Uint8Array[] = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.byteLength;
    if (total > MAX_REPLY_BYTES) {
      await reader.cancel();
      throw new ReplyTooLarge('Relay response too large.');
    }
    chunks.push(value);
  }
  const all = new Uint8Array(total);
  let at = 0;
  for (const chunk of chunks) {
    all.set(chunk, at);
    at += chunk.byteLength;
  }
  return new TextDecoder().decode(all);
}

export interface PhoneHostOptions {
  /** The relay mailbox URL; the page's own origin by default. */
  relayUrl?: string;
}

/** The browser's fetch, or a test's own in its place. */
export type Fetch = (input: string, init: RequestInit) => Promise<Response>;

/** The headers of every relay call: the bearer credential, no caching, and the body's type if any. */
export function relayHeaders(credential: string, contentType?: string): Record<string, string> {
  return {
    Authorization: `Bearer ${credential}`,
    'Cache-Control': 'no-store',
    ...(contentType ? { 'Content-Type': contentType } : {}),
  };
}

/** A relay call with no cookies, caching, redirects or referrer; undefined when it never completed. */
export async function relayFetch(
  url: string,
  init: RequestInit,
  send: Fetch = (input, options) => fetch(input, options),
): Promise<Response | undefined> {
  try {
    return await send(url, {
      ...init,
      cache: 'no-store',
      credentials: 'omit',
      redirect: 'error',
      referrerPolicy: 'no-referrer',
      signal: AbortSignal.timeout(TIMEOUT_MS),
    });
  } catch {
    return undefined;
  }
}

export function phoneRelayHost(options: PhoneHostOptions = {}): PhoneHost {
  const relayUrl = options.relayUrl ?? new URL(RELAY_PATH, window.location.origin).href;
  const credentialUrl = new URL(CREDENTIAL_PATH, relayUrl).href;
  return {
    load: async () => {
      const value = await withStore('readonly', (store) => store.get(KEY));
      return typeof value === 'string' ? value : null;
    },
    save: async (value) => {
      await withStore<unknown>(
        'readwrite',
        (store) => (value === null ? store.delete(KEY) : store.put(value, KEY)) as IDBRequest<unknown>,
      );
    },
    exchange: async (credential, envelope) => {
      if (!CREDENTIAL.test(credential)) throw new Error('Invalid relay credential.');
      if (envelope !== null && (envelope.length > MAX_ENVELOPE_BYTES || !ENVELOPE.test(envelope))) {
        throw new Error('Invalid encrypted message.');
      }
      const response = await relayFetch(relayUrl, {
        method: envelope === null ? 'GET' : 'POST',
        headers: relayHeaders(credential, envelope === null ? undefined : 'application/jose'),
        body: envelope ?? undefined,
      });
      if (!response) throw new Error('Relay exchange unconfirmed.');
      if (response.status !== (envelope === null ? 200 : 202)) {
        void response.body?.cancel().catch(() => undefined);
        throw new Error('Relay exchange unconfirmed.');
      }
      let text: string;
      try {
        text = await readCapped(response);
      } catch (failure) {
        if (failure instanceof ReplyTooLarge) throw failure;
        throw new Error('Relay exchange unconfirmed.');
      }
      try {
        return JSON.parse(text) as unknown;
      } catch {
        throw new Error('Invalid relay response.');
      }
    },
    replaceCredential: async (credential, next) => {
      if (!CREDENTIAL.test(credential) || !CREDENTIAL.test(next)) throw new Error('Invalid relay credential.');
      const response = await relayFetch(credentialUrl, {
        method: 'POST',
        headers: relayHeaders(credential, 'application/json'),
        body: JSON.stringify({ credential: next }),
      });
      let reply: unknown = null;
      if (response?.status === 200) {
        try {
          reply = JSON.parse(await readCapped(response));
        } catch {
          reply = null;
        }
      } else {
        void response?.body?.cancel().catch(() => undefined);
        // Only a relay without the route answers 404 here.
        if (response?.status === 404) throw new ReplacementUnsupported();
      }
      if (!reply || (reply as { replaced?: unknown }).replaced !== true) {
        throw new Error('Relay credential unconfirmed.');
      }
    },
  };
}
