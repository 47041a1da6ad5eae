// The desktop's side of the phone protocol: it starts a pairing from the relay's grant, has the
// user pick the code the phone shows, enrolls the phone's key, and once paired announces the first
// pending request to the phone and applies the phone's signed decisions.
import type { PermissionRequest } from '../frame/liveTypes';
import {
  Handshake,
  MESSAGES,
  PAIRING_WINDOW_MS,
  failure,
  isObject,
  type HandshakeHost,
  type HandshakeOptions,
  type PairingState,
  type PairingView,
} from './handshake';
import {
  CREDENTIAL_TEXT,
  UUID_TEXT,
  normalizeCode,
  publicIdentity,
  sealInvitation,
  verificationDecoys,
  type DeviceIdentity,
  type OpenedMessage,
  type Receipt,
} from './protocol';

/** What the desktop needs besides the mailbox: the desktop core's pairing and request commands. */
export interface DesktopHost extends HandshakeHost {
  /** The relay's grant for a new pair: its code, pair id and credential. */
  grant(): Promise<unknown>;
  enroll(state: PairingState): Promise<void>;
  /** Withdraws the phone's unconsumed approvals. */
  revoke(pair: string): Promise<void>;
  notify(credential: string, requestId: string, expiresAt: number): Promise<void>;
  requests(): Promise<PermissionRequest[]>;
  accept(jwt: string): Promise<Receipt>;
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

export class DesktopApprovals extends Handshake {
  readonly role = 'desktop' as const;
  declare protected readonly host: DesktopHost;

  /** Once the phone answered: the real verification code and two decoys, shuffled. */
  candidates: string[] = [];
  notificationMessage = '';

  private notifications = new Map<string, number>();

  constructor(host: DesktopHost, options: HandshakeOptions = {}) {
    super(host, options);
  }

  protected async begin(local: DeviceIdentity): Promise<PairingState> {
    const grant = await this.host.grant();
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
    return {
      version: 1,
      role: 'desktop',
      local,
      peer: null,
      pair: g.pair,
      credential: g.credential,
      code: grantCode,
      phase: 'pairing',
      expiresAt: this.now() + PAIRING_WINDOW_MS,
      localConfirmed: false,
      peerConfirmed: false,
    };
  }

  /** A wrong pick abandons the attempt: someone else may have answered. */
  protected async checkConfirmation(picked: string | undefined): Promise<void> {
    if (picked === this.verification) return;
    await this.clear();
    throw failure(MESSAGES.wrongPick);
  }

  protected async sendOpening(state: PairingState): Promise<void> {
    if (state.peer || !state.code) return;
    const invitation = await sealInvitation(state.code, {
      version: 1,
      pair: state.pair,
      desktop: publicIdentity(state.local),
      expiresAt: state.expiresAt,
    });
    await this.send(invitation);
  }

  protected async bothConfirmed(state: PairingState): Promise<void> {
    await this.host.enroll(state);
    state.phase = 'active';
    delete state.code;
    await this.saveState();
    this.message = '';
    await this.sendMessage('ready', {});
  }

  protected async handleMessage(msg: OpenedMessage, state: PairingState): Promise<void> {
    if (msg.type === 'hello') {
      if (state.phase === 'pairing' && !state.peer) {
        state.peer = msg.sender; // The first valid hello wins.
        await this.computeVerification();
        await this.saveState();
      }
    } else if (msg.type === 'decision' && state.phase === 'active') {
      try {
        const receipt = await this.host.accept(msg.jwt);
        await this.sendMessage('receipt', receipt as unknown as Record<string, unknown>);
      } catch {
        this.message = MESSAGES.decisionProblem;
      }
    }
  }

  protected async afterExchange(state: PairingState): Promise<void> {
    if (state.phase === 'active') await this.announce(state);
  }

  protected connectionLost(): void {}

  /** Withdraws the phone's unconsumed approvals before anything is forgotten; if that fails the
   * pairing stays so the user can try again. */
  protected async beforeForget(state: PairingState): Promise<void> {
    await this.host.revoke(state.pair);
  }

  protected reset(): void {
    this.candidates = [];
    this.notifications.clear();
    this.notificationMessage = '';
  }

  protected roleView(): Pick<PairingView, 'candidates' | 'notificationMessage'> {
    return { candidates: [...this.candidates], notificationMessage: this.notificationMessage };
  }

  protected override async computeVerification(): Promise<void> {
    const before = this.verification;
    await super.computeVerification();
    if (!this.verification) {
      this.candidates = [];
    } else if (this.verification !== before || this.candidates.length === 0) {
      this.candidates = shuffled([this.verification, ...(await verificationDecoys(this.verification))]);
    }
  }

  /** Forwards the first pending request (alerting once) and says it is here. */
  private async announce(state: PairingState): Promise<void> {
    const now = this.now();
    const all = await this.host.requests();
    const kept = all.filter((r) => r.state === 'pending' && r.expiresAt > now).slice(0, 1);
    for (const [id, expiresAt] of this.notifications) {
      if (expiresAt <= now) this.notifications.delete(id);
    }
    for (const request of kept) {
      if (this.notifications.has(request.id)) continue;
      this.notifications.set(request.id, request.expiresAt);
      try {
        await this.host.notify(state.credential, request.id, request.expiresAt);
        this.notificationMessage = '';
      } catch {
        this.notificationMessage = MESSAGES.alertUnavailable;
      }
    }
    await this.sendMessage('ready', {});
    await this.sendMessage('snapshot', { requests: kept });
  }
}
