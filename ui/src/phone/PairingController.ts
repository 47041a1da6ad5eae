// The pairing and approval protocol between the desktop and the phone, one implementation for
// both roles. The controller owns the pairing state and talks to the world only through its
// RelayHost; its user-facing operations run one at a time through a first-in first-out queue.
import type { PermissionRequest } from '../frame/liveTypes';
import {
  CREDENTIAL_TEXT,
  MAX_ENVELOPE_CHARS,
  UUID_TEXT,
  actionDigest,
  checkIdentity,
  generateIdentity,
  normalizeCode,
  openInvitation,
  openMessage,
  phoneCredential,
  publicIdentity,
  sealInvitation,
  sealMessage,
  verificationCode,
  verificationDecoys,
  type DeviceIdentity,
  type MessageType,
  type OpenedMessage,
  type PhoneChoice,
  type PublicIdentity,
  type Receipt,
  type Role,
} from './protocol';
import { renewCredential } from './credentialRenewal';

export type Phase = 'pairing' | 'active';

export interface PairingState {
  version: 1;
  role: Role;
  local: DeviceIdentity;
  peer: PublicIdentity | null;
  pair: string;
  credential: string;
  /** Desktop only, while pairing: the 32-digit code the user types on the phone. */
  code?: string;
  phase: Phase;
  expiresAt: number;
  localConfirmed: boolean;
  peerConfirmed: boolean;
  /** Phone: a random relay credential saved before it is sent, until the relay confirms it. */
  nextCredential?: string;
  /** Phone: the code-derived relay credential has been replaced (credentialRenewal.ts). */
  credentialRenewed?: boolean;
}

/** What the controller needs from its surroundings. The phone provides only the first three. */
export interface RelayHost {
  load(): Promise<string | null>;
  save(value: string | null): Promise<void>;
  exchange(credential: string, envelope: string | null): Promise<unknown>;
  grant?(): Promise<unknown>;
  enroll?(state: PairingState): Promise<void>;
  revoke?(pair: string): Promise<void>;
  notify?(credential: string, requestId: string, expiresAt: number): Promise<void>;
  requests?(): Promise<PermissionRequest[]>;
  accept?(jwt: string): Promise<Receipt>;
  replaceCredential?(credential: string, next: string): Promise<void>;
}

export interface ComputerView {
  id: string;
  name: string;
  connected: boolean;
}

export interface PhoneSnapshot {
  computer: ComputerView | null;
  requests: PermissionRequest[];
}

export interface ControllerOptions {
  /** Milliseconds since the Unix epoch; tests move it. */
  now?: () => number;
}

export const MESSAGES = {
  existing: 'Remove the existing pairing first.',
  invalidEnrollment: 'Invalid relay enrollment',
  noInvitation: 'No current invitation. Start pairing on the computer and try again.',
  compare: 'Compare the verification code on both screens.',
  invalidMailbox: 'Invalid mailbox',
  unpaired: 'Unpaired',
  deliveryUnconfirmed: 'Delivery unconfirmed',
  pairingExpired: 'Pairing expired.',
  pairingExpiredTick: 'Pairing expired. Remove it and start again.',
  invalidSaved: 'Invalid saved pairing',
  connection: 'Connection unavailable. Approvals remain disabled until communication resumes.',
  decisionProblem: 'A decision was rejected or its receipt could not be delivered.',
  alertUnavailable: 'Phone alert unavailable. Open KORVANE on the phone to review this request.',
  approvalUnavailable: 'Approval unavailable',
  unconfirmed: 'Decision unconfirmed. Check the computer.',
  removed: 'Pairing removed.',
  wrongPick: 'That is not the code the phone shows, so pairing was cancelled. Start pairing again.',
} as const;

export const PAIRING_WINDOW_MS = 120_000;
export const SNAPSHOT_FRESH_MS = 7_000;
export const DECISION_TIMEOUT_MS = 20_000;
const MAX_MAILBOX = 32;
const RISKS = ['SAFE', 'CAUTION', 'DANGEROUS', 'CRITICAL'];

interface PendingDecision {
  requestId: string;
  choice: PhoneChoice;
  resolve(receipt: Receipt): void;
  reject(error: Error): void;
  timer: ReturnType<typeof setTimeout>;
}

function failure(message: string): Error {
  return new Error(message);
}

function isObject(value: unknown): value is Record<string, unknown> {
  return !!value && typeof value === 'object' && !Array.isArray(value);
}

/** A request as the phone may show it: pending, unexpired, with every field it displays. */
function wellFormedPending(value: unknown, now: number): boolean {
  if (!isObject(value)) return false;
  const { attempt, assessment } = value;
  return (
    typeof value.id === 'string' &&
    typeof value.clientId === 'string' &&
    typeof value.requestId === 'string' &&
    value.state === 'pending' &&
    Number.isInteger(value.expiresAt) &&
    (value.expiresAt as number) > now &&
    isObject(attempt) &&
    typeof attempt.agent === 'string' &&
    typeof attempt.resource === 'string' &&
    typeof attempt.kind === 'string' &&
    Number.isInteger(attempt.fileCount) &&
    isObject(assessment) &&
    RISKS.includes(assessment.risk as string) &&
    typeof assessment.explanation === 'string'
  );
}

/** A uniformly shuffled copy (Fisher–Yates over crypto randomness). */
function shuffled<T>(items: T[]): T[] {
  const out = [...items];
  const random = new Uint32Array(out.length);
  crypto.getRandomValues(random);
  for (let i = out.length - 1; i > 0; i -= 1) {
    const j = random[i] % (i + 1);
    [out[i], out[j]] = [out[j], out[i]];
  }
  return out;
}

function validState(value: unknown, role: Role): value is PairingState {
  if (!isObject(value)) return false;
  if (value.version !== 1 || value.role !== role) return false;
  if (value.phase !== 'pairing' && value.phase !== 'active') return false;
  if (!value.local || typeof value.credential !== 'string' || typeof value.pair !== 'string') return false;
  try {
    checkIdentity(publicIdentity(value.local as DeviceIdentity));
    const local = value.local as DeviceIdentity;
    if (!local.signingPrivate?.d || !local.encryptionPrivate?.d) return false;
    if (value.peer !== null && value.peer !== undefined) checkIdentity(value.peer);
  } catch {
    return false;
  }
  if (typeof value.expiresAt !== 'number') return false;
  if (value.phase === 'active' && (!value.peer || value.localConfirmed !== true || value.peerConfirmed !== true)) {
    return false;
  }
  return true;
}

export class PairingController {
  readonly role: Role;
  private readonly host: RelayHost;
  private readonly now: () => number;

  state: PairingState | null = null;
  verification = '';
  /** Desktop, once the phone answered: the real verification code and two decoys, shuffled. */
  candidates: string[] = [];
  message = '';
  notificationMessage = '';

  private notifications = new Map<string, number>();
  private latest: PhoneSnapshot = { computer: null, requests: [] };
  private seen = 0;
  private connectionGeneration = 0;
  private pending = new Map<string, PendingDecision>();
  private queue: Promise<unknown> = Promise.resolve();

  constructor(role: Role, host: RelayHost, options: ControllerOptions = {}) {
    this.role = role;
    this.host = host;
    this.now = options.now ?? (() => Date.now());
  }

  /** Runs operations strictly one after another, whether the previous one succeeded or not. */
  private enqueue<T>(operation: () => Promise<T>): Promise<T> {
    const result = this.queue.then(operation);
    this.queue = result.catch(() => undefined);
    return result;
  }

  restore(): Promise<void> {
    return this.enqueue(async () => {
      const text = await this.host.load();
      if (text === null || text === undefined) {
        this.state = null;
        this.verification = '';
        this.candidates = [];
        return;
      }
      let parsed: unknown;
      try {
        parsed = JSON.parse(text);
      } catch {
        throw failure(MESSAGES.invalidSaved);
      }
      if (!validState(parsed, this.role)) throw failure(MESSAGES.invalidSaved);
      if (parsed.phase === 'pairing' && parsed.expiresAt <= this.now()) {
        await this.host.save(null);
        this.state = null;
        this.verification = '';
        this.candidates = [];
        return;
      }
      this.state = parsed;
      await this.computeVerification();
    });
  }

  start(code = ''): Promise<void> {
    return this.enqueue(async () => {
      if (this.state) throw failure(MESSAGES.existing);
      const local = await generateIdentity();
      const now = this.now();
      let state: PairingState;
      if (this.role === 'desktop') {
        const grant = await this.requireHost('grant')();
        let grantCode = '';
        try {
          if (!isObject(grant) || typeof grant.code !== 'string') throw failure(MESSAGES.invalidEnrollment);
          grantCode = normalizeCode(grant.code);
        } catch {
          throw failure(MESSAGES.invalidEnrollment);
        }
        const g = grant as Record<string, unknown>;
        if (typeof g.pair !== 'string' || !UUID_TEXT.test(g.pair)) throw failure(MESSAGES.invalidEnrollment);
        if (typeof g.credential !== 'string' || !CREDENTIAL_TEXT.test(g.credential)) {
          throw failure(MESSAGES.invalidEnrollment);
        }
        state = {
          version: 1,
          role: 'desktop',
          local,
          peer: null,
          pair: g.pair,
          credential: g.credential,
          code: grantCode,
          phase: 'pairing',
          expiresAt: now + PAIRING_WINDOW_MS,
          localConfirmed: false,
          peerConfirmed: false,
        };
      } else {
        const normalized = normalizeCode(code);
        const credential = await phoneCredential(normalized);
        const envelopes = await this.receive(credential);
        let invitation = null;
        for (const envelope of envelopes) {
          try {
            invitation = await openInvitation(normalized, envelope, this.now());
          } catch {
            // Anything else in the mailbox is not for this step.
          }
        }
        if (!invitation) throw failure(MESSAGES.noInvitation);
        state = {
          version: 1,
          role: 'phone',
          local,
          peer: invitation.desktop,
          pair: invitation.pair,
          credential,
          phase: 'pairing',
          expiresAt: invitation.expiresAt,
          localConfirmed: false,
          peerConfirmed: false,
        };
      }
      await this.host.save(JSON.stringify(state));
      this.state = state;
      await this.computeVerification();
      await this.sendPairing();
      this.message = MESSAGES.compare;
    });
  }

  /**
   * Confirms the verification code. The desktop's user picks the code the phone shows from the
   * three candidates; a wrong pick abandons the attempt (someone else may have answered).
   */
  confirm(picked?: string): Promise<void> {
    return this.enqueue(async () => {
      const state = this.state;
      if (!state || !state.peer || state.phase !== 'pairing' || state.expiresAt <= this.now()) {
        throw failure(MESSAGES.pairingExpired);
      }
      if (this.role === 'desktop' && picked !== this.verification) {
        await this.clear();
        throw failure(MESSAGES.wrongPick);
      }
      state.localConfirmed = true;
      await this.saveState();
      await this.sendPairing();
      await this.activate();
    });
  }

  forget(): Promise<void> {
    return this.enqueue(() => this.clear());
  }

  private async clear(): Promise<void> {
    const state = this.state;
    if (state && this.role === 'desktop') {
      // Withdraw the phone's unconsumed approvals before anything is forgotten; if that fails
      // the pairing stays so the user can try again.
      await this.requireHost('revoke')(state.pair);
    }
    await this.host.save(null);
    this.state = null;
    this.verification = '';
    this.candidates = [];
    this.seen = 0;
    this.latest = { computer: null, requests: [] };
    this.notifications.clear();
    this.message = '';
    this.notificationMessage = '';
    for (const [id, entry] of this.pending) {
      clearTimeout(entry.timer);
      this.pending.delete(id);
      entry.reject(failure(MESSAGES.removed));
    }
  }

  tick(): Promise<void> {
    return this.enqueue(() => this.runTick());
  }

  /** Phone: the computer and its one request, or a disconnected computer when nothing fresh came. */
  snapshot(): PhoneSnapshot {
    const state = this.state;
    if (!state || state.phase !== 'active' || !state.peer) return { computer: null, requests: [] };
    if (this.now() - this.seen > SNAPSHOT_FRESH_MS) {
      return { computer: { id: state.peer.id, name: 'Paired computer', connected: false }, requests: [] };
    }
    return this.latest;
  }

  /** Phone: signs and sends a decision; completes with the desktop's receipt. */
  async decide(computerId: string, requestId: string, choice: PhoneChoice): Promise<Receipt> {
    // The queue carries only the sending; the receipt arrives later through a tick.
    const { completion } = await this.enqueue(() => this.sendDecision(computerId, requestId, choice));
    return completion;
  }

  /** Forgets the connection's freshness so that a snapshot in flight is ignored. */
  invalidateConnection(): void {
    this.connectionGeneration += 1;
    this.seen = 0;
    this.latest = { computer: null, requests: [] };
  }

  /** True while a decision waits for its receipt. */
  get decisionPending(): boolean {
    return this.pending.size > 0;
  }

  // ---- internals -------------------------------------------------------------------------------

  private requireHost<K extends keyof RelayHost>(name: K): NonNullable<RelayHost[K]> {
    const op = this.host[name];
    if (!op) throw failure(MESSAGES.unpaired);
    return (op as (...args: unknown[]) => unknown).bind(this.host) as NonNullable<RelayHost[K]>;
  }

  private async saveState(): Promise<void> {
    await this.host.save(this.state ? JSON.stringify(this.state) : null);
  }

  private async computeVerification(): Promise<void> {
    const state = this.state;
    if (!state || !state.peer) {
      this.verification = '';
      this.candidates = [];
      return;
    }
    const local = publicIdentity(state.local);
    const [desktop, phone] = state.role === 'desktop' ? [local, state.peer] : [state.peer, local];
    const code = await verificationCode(state.pair, desktop, phone);
    if (state.role === 'desktop' && (code !== this.verification || this.candidates.length === 0)) {
      this.candidates = shuffled([code, ...(await verificationDecoys(code))]);
    }
    this.verification = code;
  }

  private async receive(credential: string): Promise<string[]> {
    const reply = await this.host.exchange(credential, null);
    if (!isObject(reply) || !Array.isArray(reply.messages) || reply.messages.length > MAX_MAILBOX) {
      throw failure(MESSAGES.invalidMailbox);
    }
    return reply.messages.map((entry) => {
      if (!isObject(entry) || typeof entry.envelope !== 'string' || entry.envelope.length > MAX_ENVELOPE_CHARS) {
        throw failure(MESSAGES.invalidMailbox);
      }
      return entry.envelope;
    });
  }

  private async send(envelope: string): Promise<void> {
    if (!this.state) throw failure(MESSAGES.unpaired);
    const reply = await this.host.exchange(this.state.credential, envelope);
    if (!isObject(reply) || reply.queued !== true) throw failure(MESSAGES.deliveryUnconfirmed);
  }

  private async sendMessage(
    type: MessageType,
    body: Record<string, unknown>,
    expiresAt?: number,
    id?: string,
  ): Promise<void> {
    const state = this.state;
    if (!state || !state.peer) throw failure(MESSAGES.unpaired);
    const envelope = await sealMessage({
      pair: state.pair,
      sender: state.local,
      receiver: state.peer,
      type,
      body,
      now: this.now(),
      expiresAt,
      id,
    });
    await this.send(envelope);
  }

  private async sendPairing(): Promise<void> {
    const state = this.state;
    if (!state || state.phase !== 'pairing' || state.expiresAt <= this.now()) return;
    if (state.role === 'desktop' && !state.peer && state.code) {
      const invitation = await sealInvitation(state.code, {
        version: 1,
        pair: state.pair,
        desktop: publicIdentity(state.local),
        expiresAt: state.expiresAt,
      });
      await this.send(invitation);
    }
    if (state.role === 'phone' && !state.peerConfirmed) {
      await this.sendMessage('hello', { identity: publicIdentity(state.local) });
    }
    if (state.peer && state.localConfirmed) {
      await this.sendMessage('confirm', { fingerprint: this.verification });
    }
  }

  private async activate(): Promise<void> {
    const state = this.state;
    if (!state || !state.peer || !state.localConfirmed || !state.peerConfirmed || state.phase === 'active') return;
    if (state.role !== 'desktop') return;
    await this.requireHost('enroll')(state);
    state.phase = 'active';
    delete state.code;
    await this.saveState();
    this.message = '';
    await this.sendMessage('ready', {});
  }

  private async runTick(): Promise<void> {
    const state = this.state;
    if (!state) return;
    if (state.phase === 'pairing' && state.expiresAt <= this.now()) {
      this.message = MESSAGES.pairingExpiredTick;
      return;
    }
    try {
      const generation = this.connectionGeneration;
      const replace = this.host.replaceCredential?.bind(this.host);
      if (replace) await renewCredential(state, replace, () => this.saveState());
      const envelopes = await this.receive(state.credential);
      for (const envelope of envelopes) {
        let opened: OpenedMessage;
        try {
          opened = await openMessage(envelope, state.local, state.peer, state.pair, this.now());
        } catch {
          continue; // Envelopes that fail any check are ignored one by one.
        }
        await this.handle(opened, generation);
      }
      if (this.state?.phase === 'pairing') await this.sendPairing();
      if (this.state?.role === 'desktop' && this.state.phase === 'active') await this.announce();
      if (this.message === MESSAGES.connection) this.message = '';
    } catch {
      this.seen = 0;
      this.message = MESSAGES.connection;
    }
  }

  private async handle(msg: OpenedMessage, generation: number): Promise<void> {
    const state = this.state;
    if (!state) return;
    const desktop = state.role === 'desktop';
    switch (msg.type) {
      case 'hello':
        if (desktop && state.phase === 'pairing' && !state.peer) {
          state.peer = msg.sender; // The first valid hello wins.
          await this.computeVerification();
          await this.saveState();
        }
        return;
      case 'confirm':
        if (
          state.peer &&
          state.phase === 'pairing' &&
          msg.body.fingerprint === this.verification &&
          this.verification
        ) {
          state.peerConfirmed = true;
          await this.saveState();
          await this.activate();
        }
        return;
      case 'ready':
        if (!desktop && state.localConfirmed && state.peer && state.phase !== 'active') {
          state.peerConfirmed = true;
          state.phase = 'active';
          await this.saveState();
          this.message = '';
        }
        return;
      case 'snapshot':
        if (!desktop && state.phase === 'active') this.takeSnapshot(msg, generation);
        return;
      case 'decision':
        if (desktop && state.phase === 'active') {
          try {
            const receipt = await this.requireHost('accept')(msg.jwt);
            await this.sendMessage('receipt', receipt as unknown as Record<string, unknown>);
          } catch {
            this.message = MESSAGES.decisionProblem;
          }
        }
        return;
      case 'receipt':
        if (!desktop && state.phase === 'active') this.takeReceipt(msg.body);
        return;
      default:
        return;
    }
  }

  private takeSnapshot(msg: OpenedMessage, generation: number): void {
    const state = this.state;
    if (!state?.peer) return;
    if (generation !== this.connectionGeneration || msg.issuedAt < this.seen) return;
    const requests = msg.body.requests;
    const now = this.now();
    if (!Array.isArray(requests) || requests.length > 1) return;
    if (!requests.every((r) => wellFormedPending(r, now))) return;
    this.latest = {
      computer: { id: state.peer.id, name: 'Paired computer', connected: true },
      requests: requests as PermissionRequest[],
    };
    this.seen = msg.issuedAt;
  }

  private takeReceipt(body: Record<string, unknown>): void {
    const id = body.decisionId;
    if (typeof id !== 'string') return;
    const entry = this.pending.get(id);
    if (!entry) return;
    if (
      body.accepted !== true ||
      body.computerId !== this.state?.peer?.id ||
      body.requestId !== entry.requestId ||
      body.choice !== entry.choice
    ) {
      return;
    }
    clearTimeout(entry.timer);
    this.pending.delete(id);
    entry.resolve(body as unknown as Receipt);
  }

  /** Desktop, active: forwards the first pending request (alerting once) and says it is here. */
  private async announce(): Promise<void> {
    const state = this.state;
    if (!state) return;
    const now = this.now();
    const all = await this.requireHost('requests')();
    const kept = all.filter((r) => r.state === 'pending' && r.expiresAt > now).slice(0, 1);
    for (const [id, expiresAt] of this.notifications) {
      if (expiresAt <= now) this.notifications.delete(id);
    }
    for (const request of kept) {
      if (this.notifications.has(request.id)) continue;
      this.notifications.set(request.id, request.expiresAt);
      try {
        await this.requireHost('notify')(state.credential, request.id, request.expiresAt);
        this.notificationMessage = '';
      } catch {
        this.notificationMessage = MESSAGES.alertUnavailable;
      }
    }
    await this.sendMessage('ready', {});
    await this.sendMessage('snapshot', { requests: kept });
  }

  private async sendDecision(
    computerId: string,
    requestId: string,
    choice: PhoneChoice,
  ): Promise<{ completion: Promise<Receipt> }> {
    const state = this.state;
    const now = this.now();
    const request = this.latest.requests.find((r) => r.id === requestId);
    if (
      this.role !== 'phone' ||
      !state ||
      state.phase !== 'active' ||
      !state.peer ||
      computerId !== state.peer.id ||
      now - this.seen > SNAPSHOT_FRESH_MS ||
      !request ||
      request.expiresAt <= now ||
      (choice !== 'allow_once' && choice !== 'block') ||
      this.pending.size > 0
    ) {
      throw failure(MESSAGES.approvalUnavailable);
    }
    const digest = await actionDigest(request);
    const id = crypto.randomUUID();
    // A decision never outlives the wait for its receipt: once the phone has written it off and
    // offered the request again, a relay that held it back cannot have it applied any more.
    const expiresAt = Math.min(request.expiresAt, now + DECISION_TIMEOUT_MS);
    let resolve!: (receipt: Receipt) => void;
    let reject!: (error: Error) => void;
    const completion = new Promise<Receipt>((res, rej) => {
      resolve = res;
      reject = rej;
    });
    const timer = setTimeout(() => {
      if (this.pending.delete(id)) reject(failure(MESSAGES.unconfirmed));
    }, DECISION_TIMEOUT_MS);
    this.pending.set(id, { requestId, choice, resolve, reject, timer });
    try {
      await this.sendMessage('decision', { requestId, digest, choice }, expiresAt, id);
    } catch {
      clearTimeout(timer);
      this.pending.delete(id);
      throw failure(MESSAGES.unconfirmed);
    }
    return { completion };
  }
}
