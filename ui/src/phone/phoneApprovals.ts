// The phone's side of the phone protocol: it joins the pairing the computer offers under the typed
// code, and once paired shows the computer's request while the computer's snapshots stay fresh,
// signs the user's decision and completes it with the computer's receipt.
import type { PermissionRequest } from '../frame/liveTypes';
import {
  Handshake,
  MESSAGES,
  failure,
  isObject,
  type HandshakeHost,
  type HandshakeOptions,
  type PairingState,
  type PairingView,
} from './handshake';
import {
  actionDigest,
  normalizeCode,
  openInvitation,
  phoneCredential,
  publicIdentity,
  type DeviceIdentity,
  type OpenedMessage,
  type PhoneChoice,
  type Receipt,
} from './protocol';
import { renewCredential } from './credentialRenewal';

/**
 * The saved pairing and the mailbox, and the relay call that replaces the phone's credential
 * (rejecting with `ReplacementUnsupported` when the relay has no such route).
 */
export interface PhoneHost extends HandshakeHost {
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

export const SNAPSHOT_FRESH_MS = 7_000;
export const DECISION_TIMEOUT_MS = 20_000;
const RISKS = ['SAFE', 'CAUTION', 'DANGEROUS', 'CRITICAL'];
const NO_SNAPSHOT: PhoneSnapshot = { computer: null, requests: [] };

interface PendingDecision {
  requestId: string;
  choice: PhoneChoice;
  resolve(receipt: Receipt): void;
  reject(error: Error): void;
  timer: ReturnType<typeof setTimeout>;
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

export class PhoneApprovals extends Handshake {
  readonly role = 'phone' as const;

  private latest: PhoneSnapshot = NO_SNAPSHOT;
  private seen = 0;
  private connectionGeneration = 0;
  private pending = new Map<string, PendingDecision>();
  /** The relay said it cannot replace credentials: not asked again until the app is reloaded. */
  private renewalUnsupported = false;

  private readonly phoneHost: PhoneHost;

  constructor(host: PhoneHost, options: HandshakeOptions = {}) {
    super(host, options);
    this.phoneHost = host;
  }

  protected override beforeExchange(state: PairingState): Promise<void> | undefined {
    const replace = this.phoneHost.replaceCredential?.bind(this.phoneHost);
    if (!replace || this.renewalUnsupported || state.phase !== 'active' || state.credentialRenewed) return undefined;
    return renewCredential(state, replace, () => this.saveState()).then((renewal) => {
      if (renewal === 'unsupported') this.renewalUnsupported = true;
    });
  }

  /** The computer and its one request, or a disconnected computer when nothing fresh came. */
  snapshot(): PhoneSnapshot {
    const state = this.state;
    if (!state || state.phase !== 'active' || !state.peer) return NO_SNAPSHOT;
    if (this.now() - this.seen > SNAPSHOT_FRESH_MS) {
      return { computer: { id: state.peer.id, name: 'Paired computer', connected: false }, requests: [] };
    }
    return this.latest;
  }

  /** Signs and sends a decision; completes with the desktop's receipt. */
  async decide(computerId: string, requestId: string, choice: PhoneChoice): Promise<Receipt> {
    // The queue carries only the sending; the receipt arrives later through a tick.
    const { completion } = await this.enqueue(() => this.sendDecision(computerId, requestId, choice));
    return completion;
  }

  /** Forgets the connection's freshness so that a snapshot in flight is ignored. */
  invalidateConnection(): void {
    this.connectionGeneration += 1;
    this.seen = 0;
    this.latest = NO_SNAPSHOT;
    this.changed();
  }

  /** True while a decision waits for its receipt. */
  get decisionPending(): boolean {
    return this.pending.size > 0;
  }

  protected async begin(local: DeviceIdentity, code: string): Promise<PairingState> {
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
    return {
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

  /** The phone's user confirms that the two codes match; there is nothing to pick. */
  protected checkConfirmation(): Promise<void> {
    return Promise.resolve();
  }

  protected async sendOpening(state: PairingState): Promise<void> {
    if (!state.peerConfirmed) await this.sendMessage('hello', { identity: publicIdentity(state.local) });
  }

  /** Only the computer's "ready" activates the phone. */
  protected bothConfirmed(): Promise<void> {
    return Promise.resolve();
  }

  protected handleMessage(msg: OpenedMessage, state: PairingState, generation: number): Promise<void> {
    if (msg.type === 'ready') return this.takeReady(state);
    if (msg.type === 'snapshot' && state.phase === 'active') this.takeSnapshot(msg, generation);
    if (msg.type === 'receipt' && state.phase === 'active') this.takeReceipt(msg.body);
    return Promise.resolve();
  }

  protected afterExchange(): Promise<void> {
    return Promise.resolve();
  }

  protected connectionLost(): void {
    this.seen = 0;
  }

  protected beforeForget(): Promise<void> {
    return Promise.resolve();
  }

  protected reset(): void {
    this.seen = 0;
    this.latest = NO_SNAPSHOT;
    for (const [id, entry] of this.pending) {
      clearTimeout(entry.timer);
      this.pending.delete(id);
      entry.reject(failure(MESSAGES.removed));
    }
  }

  protected roleView(): Pick<PairingView, 'candidates' | 'notificationMessage'> {
    return { candidates: [], notificationMessage: '' };
  }

  protected override generation(): number {
    return this.connectionGeneration;
  }

  private async takeReady(state: PairingState): Promise<void> {
    if (!state.localConfirmed || !state.peer || state.phase === 'active') return;
    state.peerConfirmed = true;
    state.phase = 'active';
    await this.saveState();
    this.message = '';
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

  private async sendDecision(
    computerId: string,
    requestId: string,
    choice: PhoneChoice,
  ): Promise<{ completion: Promise<Receipt> }> {
    const state = this.state;
    const now = this.now();
    const request = this.latest.requests.find((r) => r.id === requestId);
    if (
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
