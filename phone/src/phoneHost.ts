// The phone's relay host: the pairing state kept in this browser's IndexedDB (private keys stay
// on the phone), and the relay mailbox reached with fetch on the relay's own origin.
import type { PhoneHost } from '@shared/phoneApprovals';
import labels from '../../protocol/labels.json';

export const RELAY_PATH = labels.relayPath;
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

export function phoneRelayHost(options: PhoneHostOptions = {}): PhoneHost {
  const relayUrl = options.relayUrl ?? new URL(RELAY_PATH, window.location.origin).href;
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
      const headers: Record<string, string> = { Authorization: `Bearer ${credential}`, 'Cache-Control': 'no-store' };
      if (envelope !== null) headers['Content-Type'] = 'application/jose';
      let response: Response;
      try {
        response = await fetch(relayUrl, {
          method: envelope === null ? 'GET' : 'POST',
          headers,
          body: envelope ?? undefined,
          cache: 'no-store',
          credentials: 'omit',
          redirect: 'error',
          referrerPolicy: 'no-referrer',
          signal: AbortSignal.timeout(TIMEOUT_MS),
        });
      } catch {
        throw new Error('Relay exchange unconfirmed.');
      }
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
  };
}
