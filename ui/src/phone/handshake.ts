// The pairing handshake that the desktop and the phone share: the saved pairing, the verification
// code, the relay mailbox and the "confirm" exchange. Each role's approvals build on it
// (desktopApprovals.ts, phoneApprovals.ts). A handshake talks to the world only through its host;
// its user-facing operations run one at a time through a first-in first-out queue, and the panel
// follows it through subscribe() and view().
import {
  MAX_ENVELOPE_CHARS,
  checkIdentity,
  generateIdentity,
  openMessage,
  publicIdentity,
  sealMessage,
  verificationCode,
  type DeviceIdentity,
  type MessageType,
  type OpenedMessage,
  type PublicIdentity,
  type Role,
} from './protocol';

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
}

/** What the handshake needs from its surroundings: the saved pairing and the relay mailbox. */
export interface HandshakeHost {
  load(): Promise<string | null>;
  save(value: string | null): Promise<void>;
  exchange(credential: string, envelope: string | null): Promise<unknown>;
}

export interface HandshakeOptions {
  /** Milliseconds since the Unix epoch; tests move it. */
  now?: () => number;
}

/** What the panel shows, replaced (never changed) whenever any of it changes. */
export interface PairingView {
  state: Readonly<PairingState> | null;
  verification: string;
  /** Desktop, once the phone answered: the real verification code and two decoys, shuffled. */
  candidates: readonly string[];
  message: string;
  /** Desktop: why the phone could not be alerted to a request. */
  notificationMessage: string;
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
const MAX_MAILBOX = 32;

export function failure(message: string): Error {
  return new Error(message);
}

export function isObject(value: unknown): value is Record<string, unknown> {
  return !!value && typeof value === 'object' && !Array.isArray(value);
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

export abstract class Handshake {
  abstract readonly role: Role;
  protected readonly host: HandshakeHost;
  protected readonly now: () => number;

  state: PairingState | null = null;
  verification = '';
  message = '';

  private queue: Promise<unknown> = Promise.resolve();
  private listeners = new Set<() => void>();
  private shown: PairingView | null = null;
  private shownKey = '';

  constructor(host: HandshakeHost, options: HandshakeOptions = {}) {
    this.host = host;
    this.now = options.now ?? (() => Date.now());
  }

  // ---- what each role adds -----------------------------------------------------------------------

  /** The new pairing this role starts from a fresh identity (the phone from the typed code). */
  protected abstract begin(local: DeviceIdentity, code: string): Promise<PairingState>;
  /** Checks the user's confirmation before it is sent; throws to refuse it. */
  protected abstract checkConfirmation(picked: string | undefined): Promise<void>;
  /** Sends this role's opening pairing message (the desktop's invitation, the phone's hello). */
  protected abstract sendOpening(state: PairingState): Promise<void>;
  /** Both sides have confirmed the same code. */
  protected abstract bothConfirmed(state: PairingState): Promise<void>;
  /** Handles a message other than "confirm" that passed every check. */
  protected abstract handleMessage(msg: OpenedMessage, state: PairingState, generation: number): Promise<void>;
  /** After each exchange with the relay that succeeded. */
  protected abstract afterExchange(state: PairingState): Promise<void>;
  /** The relay could not be reached. */
  protected abstract connectionLost(): void;
  /** Runs before a pairing is forgotten; throwing keeps it. */
  protected abstract beforeForget(state: PairingState): Promise<void>;
  /** Forgets this role's own state along with the pairing. */
  protected abstract reset(): void;
  /** This role's part of the view. */
  protected abstract roleView(): Pick<PairingView, 'candidates' | 'notificationMessage'>;

  // ---- the operations ----------------------------------------------------------------------------

  /** Registers a listener called after every change of view(); returns its removal. */
  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  /** What the panel shows; the same object until something in it changes. */
  readonly view = (): PairingView => {
    this.refreshView();
    return this.shown!;
  };

  restore(): Promise<void> {
    return this.enqueue(async () => {
      const text = await this.host.load();
      if (text === null || text === undefined) {
        this.state = null;
        await this.computeVerification();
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
        await this.computeVerification();
        return;
      }
      this.state = parsed;
      await this.computeVerification();
    });
  }

  start(code = ''): Promise<void> {
    return this.enqueue(async () => {
      if (this.state) throw failure(MESSAGES.existing);
      const state = await this.begin(await generateIdentity(), code);
      await this.host.save(JSON.stringify(state));
      this.state = state;
      await this.computeVerification();
      await this.sendPairing();
      this.message = MESSAGES.compare;
    });
  }

  /** Confirms the verification code (the desktop's user picks the one the phone shows). */
  confirm(picked?: string): Promise<void> {
    return this.enqueue(async () => {
      const state = this.state;
      if (!state || !state.peer || state.phase !== 'pairing' || state.expiresAt <= this.now()) {
        throw failure(MESSAGES.pairingExpired);
      }
      await this.checkConfirmation(picked);
      state.localConfirmed = true;
      await this.saveState();
      await this.sendPairing();
      await this.activateWhenConfirmed();
    });
  }

  forget(): Promise<void> {
    return this.enqueue(() => this.clear());
  }

  tick(): Promise<void> {
    return this.enqueue(() => this.runTick());
  }

  // ---- for the roles -----------------------------------------------------------------------------

  /** Runs operations strictly one after another, whether the previous one succeeded or not. */
  protected enqueue<T>(operation: () => Promise<T>): Promise<T> {
    const result = this.queue.then(operation).finally(() => this.changed());
    this.queue = result.catch(() => undefined);
    return result;
  }

  /** Tells the listeners when the view has changed. */
  protected changed(): void {
    if (this.refreshView()) for (const listener of [...this.listeners]) listener();
  }

  protected async clear(): Promise<void> {
    const state = this.state;
    if (state) await this.beforeForget(state);
    await this.host.save(null);
    this.state = null;
    this.verification = '';
    this.message = '';
    this.reset();
  }

  protected async saveState(): Promise<void> {
    await this.host.save(this.state ? JSON.stringify(this.state) : null);
  }

  protected async computeVerification(): Promise<void> {
    const state = this.state;
    if (!state || !state.peer) {
      this.verification = '';
      return;
    }
    const local = publicIdentity(state.local);
    const [desktop, phone] = state.role === 'desktop' ? [local, state.peer] : [state.peer, local];
    this.verification = await verificationCode(state.pair, desktop, phone);
  }

  protected async receive(credential: string): Promise<string[]> {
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

  protected async send(envelope: string): Promise<void> {
    if (!this.state) throw failure(MESSAGES.unpaired);
    const reply = await this.host.exchange(this.state.credential, envelope);
    if (!isObject(reply) || reply.queued !== true) throw failure(MESSAGES.deliveryUnconfirmed);
  }

  protected async sendMessage(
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

  // ---- internals ---------------------------------------------------------------------------------

  private refreshView(): boolean {
    const state = this.state;
    const next: PairingView = {
      state: state ? { ...state } : null,
      verification: this.verification,
      message: this.message,
      ...this.roleView(),
    };
    const key = JSON.stringify(next);
    if (this.shown && key === this.shownKey) return false;
    this.shown = next;
    this.shownKey = key;
    return true;
  }

  private async sendPairing(): Promise<void> {
    const state = this.state;
    if (!state || state.phase !== 'pairing' || state.expiresAt <= this.now()) return;
    await this.sendOpening(state);
    if (state.peer && state.localConfirmed) {
      await this.sendMessage('confirm', { fingerprint: this.verification });
    }
  }

  private async activateWhenConfirmed(): Promise<void> {
    const state = this.state;
    if (!state || !state.peer || !state.localConfirmed || !state.peerConfirmed || state.phase === 'active') return;
    await this.bothConfirmed(state);
  }

  private async runTick(): Promise<void> {
    const state = this.state;
    if (!state) return;
    if (state.phase === 'pairing' && state.expiresAt <= this.now()) {
      this.message = MESSAGES.pairingExpiredTick;
      return;
    }
    try {
      const generation = this.generation();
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
      if (this.state) await this.afterExchange(this.state);
      if (this.message === MESSAGES.connection) this.message = '';
    } catch {
      this.connectionLost();
      this.message = MESSAGES.connection;
    }
  }

  /** The connection generation a tick starts in (the phone counts reconnects). */
  protected generation(): number {
    return 0;
  }

  private async handle(msg: OpenedMessage, generation: number): Promise<void> {
    const state = this.state;
    if (!state) return;
    if (msg.type !== 'confirm') {
      await this.handleMessage(msg, state, generation);
      return;
    }
    if (state.peer && state.phase === 'pairing' && msg.body.fingerprint === this.verification && this.verification) {
      state.peerConfirmed = true;
      await this.saveState();
      await this.activateWhenConfirmed();
    }
  }
}
