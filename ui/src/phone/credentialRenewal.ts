// The phone's relay credential starts as one derived from the pairing code, so anyone who once saw
// the code (a shared screen, a photo) could compute it and read the phone's mailbox. Once the
// pairing is active the phone replaces it with a fresh random one, registered at the relay by a call
// authenticated with the old one; from then on the relay refuses the code-derived credential.
//
// The new credential is saved before it is sent. Until the relay confirms it, the phone keeps both:
// when the reply to the replacement was lost the old credential is refused already, and the same
// call made with the new credential (replacing itself) confirms it.
//
// An older relay has no replacement route and answers 404: the phone then keeps the code-derived
// credential, and its caller stops asking for the rest of the session.
import { base64url } from 'jose';
import type { PairingState } from './handshake';
import { CREDENTIAL_TEXT } from './protocol';

/**
 * Replaces the relay credential `credential` with `next`; rejects unless the relay confirmed, with
 * `ReplacementUnsupported` when the relay does not know the route.
 */
export type ReplaceCredential = (credential: string, next: string) => Promise<void>;

/** The relay answered that it has no credential replacement (an older relay). */
export class ReplacementUnsupported extends Error {
  constructor() {
    super('This relay cannot replace the relay credential.');
  }
}

/** Where a renewal stands: done, to be tried again, or impossible on this relay. */
export type Renewal = 'renewed' | 'pending' | 'unsupported';

export function randomCredential(): string {
  return base64url.encode(crypto.getRandomValues(new Uint8Array(32)));
}

/**
 * Phone, active pairing: moves `state` to a random relay credential unless that was done already.
 * Returns 'renewed' once the credential in use is the random one. Never throws: a failed attempt
 * keeps the pending credential saved, and the next call tries again ('pending'); a relay without
 * the route is asked once ('unsupported') and the code-derived credential stays in use.
 */
export async function renewCredential(
  state: PairingState,
  replace: ReplaceCredential,
  save: () => Promise<void>,
): Promise<Renewal> {
  if (state.role !== 'phone' || state.phase !== 'active') return 'pending';
  if (state.credentialRenewed) return 'renewed';
  if (!state.nextCredential || !CREDENTIAL_TEXT.test(state.nextCredential)) {
    state.nextCredential = randomCredential();
    try {
      await save();
    } catch {
      // Never send a credential that a reload could lose.
      delete state.nextCredential;
      return 'pending';
    }
  }
  const next = state.nextCredential;
  for (const current of [state.credential, next]) {
    try {
      await replace(current, next);
    } catch (failure) {
      // The route is missing whichever credential asks.
      if (failure instanceof ReplacementUnsupported) return 'unsupported';
      continue;
    }
    state.credential = next;
    state.credentialRenewed = true;
    delete state.nextCredential;
    try {
      await save();
    } catch {
      // Kept in memory; after a reload the saved pending credential confirms itself again.
    }
    return 'renewed';
  }
  return 'pending';
}
