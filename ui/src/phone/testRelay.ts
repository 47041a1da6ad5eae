// Test fixtures for the pairing protocol: an in-memory relay with one mailbox per side of a pair,
// and hosts for both roles wired to it. The crypto is the real one; only the network and the
// desktop core's storage are stood in for, with the core's decision checks done the same way.
import { base64url, importJWK, jwtVerify } from 'jose';
import type { PermissionRequest } from '../frame/liveTypes';
import { ReplacementUnsupported } from './credentialRenewal';
import type { DesktopHost } from './desktopApprovals';
import type { PairingState } from './handshake';
import type { PhoneHost } from './phoneApprovals';
import { actionDigest, phoneCredential, type Receipt } from './protocol';

export class MemoryRelay {
  private boxes = new Map<string, string[]>();
  private partner = new Map<string, string>();
  posts: { credential: string; envelope: string }[] = [];
  offline = false;
  /** Credentials whose posts a hostile relay confirms but keeps back (see `release`). */
  holding = new Set<string>();
  held: { credential: string; envelope: string }[] = [];

  /** Links two credentials so that what one posts the other fetches. */
  link(a: string, b: string) {
    this.partner.set(a, b);
    this.partner.set(b, a);
  }

  async exchange(credential: string, envelope: string | null): Promise<unknown> {
    if (this.offline || this.replaced.has(credential)) throw new Error('Relay exchange unconfirmed.');
    const to = this.partner.get(credential);
    if (envelope !== null) {
      this.posts.push({ credential, envelope });
      if (this.holding.has(credential)) {
        this.held.push({ credential, envelope });
        return { queued: true };
      }
      if (to) this.boxes.set(to, [...(this.boxes.get(to) ?? []), envelope]);
      return { queued: true };
    }
    const box = this.boxes.get(credential) ?? [];
    const taken = box.splice(0, 32);
    return { messages: taken.map((e) => ({ envelope: e })) };
  }

  /** Credentials replaced by newer ones: refused from then on. */
  replaced = new Set<string>();
  /** How many of the next credential replacements take effect but lose their reply. */
  loseReplacementReplies = 0;
  /** The status the relay answers every replacement with instead of making it (404: an older relay). */
  replacementStatus: number | null = null;
  /** How many credential replacements were asked for. */
  replacementCalls = 0;

  /** The relay's credential replacement: the mailbox and its link move to `next`. */
  async replaceCredential(credential: string, next: string): Promise<void> {
    this.replacementCalls += 1;
    if (this.replacementStatus === 404) throw new ReplacementUnsupported();
    if (this.replacementStatus !== null) throw new Error('Relay credential unconfirmed.');
    const to = this.partner.get(credential);
    if (this.offline || !to || this.replaced.has(credential)) throw new Error('Relay credential unconfirmed.');
    if (next !== credential) {
      if (this.partner.has(next) || this.replaced.has(next)) throw new Error('Relay credential unconfirmed.');
      this.partner.delete(credential);
      this.link(next, to);
      this.boxes.set(next, this.boxes.get(credential) ?? []);
      this.boxes.delete(credential);
      this.replaced.add(credential);
    }
    if (this.loseReplacementReplies > 0) {
      this.loseReplacementReplies -= 1;
      throw new Error('Relay credential unconfirmed.');
    }
  }

  /** Delivers one held-back envelope now (by its index among the held ones) and drops the rest. */
  release(index: number) {
    const chosen = this.held[index];
    this.held = [];
    const to = chosen && this.partner.get(chosen.credential);
    if (to) this.inject(to, chosen.envelope);
  }

  /** Puts an envelope straight into a credential's mailbox (a relay or attacker injecting it). */
  inject(credential: string, envelope: string) {
    this.boxes.set(credential, [...(this.boxes.get(credential) ?? []), envelope]);
  }
}

export const GRANT = {
  code: '0123456789abcdef0123456789abcdef',
  pair: '4b7d2f0e-1c3a-4e5f-8a9b-0c1d2e3f4a5b',
  credential: 'D'.repeat(43),
};

export interface DesktopFake extends DesktopHost {
  saved: string | null;
  enrolled: { pair: string; desktop: string; phone: string; key: Uint8Array }[];
  revoked: string[];
  notified: { requestId: string; expiresAt: number }[];
  accepted: string[];
  live: PermissionRequest[];
  revokeFails: boolean;
}

/** The desktop host over the memory relay, with the core's decision checks. */
export async function desktopHost(relay: MemoryRelay, now: () => number): Promise<DesktopFake> {
  relay.link(GRANT.credential, await phoneCredential(GRANT.code));
  const host: DesktopFake = {
    saved: null,
    enrolled: [],
    revoked: [],
    notified: [],
    accepted: [],
    live: [],
    revokeFails: false,
    load: async () => host.saved,
    save: async (value) => {
      host.saved = value;
    },
    exchange: (credential, envelope) => relay.exchange(credential, envelope),
    grant: async () => ({ ...GRANT }),
    enroll: async (state: PairingState) => {
      const x = base64url.decode(state.peer!.signing.x);
      const y = base64url.decode(state.peer!.signing.y);
      host.enrolled.push({
        pair: state.pair,
        desktop: state.local.id,
        phone: state.peer!.id,
        key: Uint8Array.from([4, ...x, ...y]),
      });
    },
    revoke: async (pair) => {
      if (host.revokeFails) throw new Error('Phone decision rejected.');
      host.revoked.push(pair);
    },
    notify: async (_credential, requestId, expiresAt) => {
      host.notified.push({ requestId, expiresAt });
    },
    requests: async () => host.live,
    accept: async (jwt) => {
      // The core's checks in short: the enrolled phone's key, the request still pending, the digest.
      const enrolled = host.enrolled.at(-1);
      if (!enrolled) throw new Error('Phone decision rejected.');
      const key = await importJWK(
        {
          kty: 'EC',
          crv: 'P-256',
          x: base64url.encode(enrolled.key.slice(1, 33)),
          y: base64url.encode(enrolled.key.slice(33)),
        },
        'ES256',
      );
      const { payload } = await jwtVerify(jwt, key, { currentDate: new Date(now()) });
      const body = payload.body as { requestId: string; digest: string; choice: 'allow_once' | 'block' };
      const request = host.live.find((r) => r.id === body.requestId && r.state === 'pending');
      if (!request || (await actionDigest(request)) !== body.digest) throw new Error('Phone decision rejected.');
      host.accepted.push(jwt);
      request.state = body.choice === 'allow_once' ? 'ready' : 'denied';
      const receipt: Receipt = {
        computerId: enrolled.desktop,
        requestId: body.requestId,
        pairingId: String(payload.pairingId),
        decisionId: String(payload.jti),
        choice: body.choice,
        accepted: true,
      };
      return receipt;
    },
  };
  return host;
}

export function phoneHost(relay: MemoryRelay): PhoneHost & { saved: string | null } {
  const host = {
    saved: null as string | null,
    load: async () => host.saved,
    save: async (value: string | null) => {
      host.saved = value;
    },
    exchange: (credential: string, envelope: string | null) => relay.exchange(credential, envelope),
  };
  return host;
}

let serial = 0;

/** A pending request as the live snapshot carries it. */
export function pendingRequest(expiresAt: number, shape: Partial<PermissionRequest> = {}): PermissionRequest {
  serial += 1;
  const n = String(serial).padStart(12, '0');
  return {
    id: `5f0c7a1e-2b3d-4c5e-9f60-${n}`,
    clientId: '1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d',
    requestId: `agent-${n}`,
    createdAt: '2026-12-16T09:30:00+00:00',
    expiresAt,
    state: 'pending',
    attempt: {
      agent: 'Code assistant',
      kind: 'read_file',
      resource: '/Users/demo/Documents/Finance/taxes.pdf',
      fileCount: 1,
      suspicious: false,
      knownExecutable: true,
    },
    assessment: { risk: 'DANGEROUS', score: 70, explanation: 'Protected folder access requires approval.' },
    reason: 'Protected folder access requires approval.',
    choice: null,
    ...shape,
  } as PermissionRequest;
}
