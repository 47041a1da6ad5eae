// The phone's relay credential starts as one derived from the pairing code, so anyone who once saw
// the code (a shared screen, a photo) could compute it and read the phone's mailbox. Once the
// pairing is active the phone replaces it with a fresh random one, registered at the relay by a call
// authenticated with the old one; from then on the relay refuses the code-derived credential.
//
// The new credential is saved before it is sent. Until the relay confirms it, the phone keeps both:
// when the reply to the replacement was lost the old credential is refused already, and the same
// call made with the new credential (replacing itself) confirms it.
import { base64url } from 'jose';
import type { PairingState } from './handshake';
import { CREDENTIAL_TEXT } from './protocol';

/** Replaces the relay credential `credential` with `next`; rejects unless the relay confirmed. */
export type ReplaceCredential = (credential: string, next: string) => Promise<void>;

export function randomCredential(): string {
  return base64url.encode(crypto.getRandomValues(new Uint8Array(32)));
}

/**
 * Phone, active pairing: moves `state` to a random relay credential unless that was done already.
 * Returns true once the credential in use is the random one. Never throws: a failed attempt keeps
 * the pending credential saved, and the next call tries again.
 */
export async function renewCredential(
  state: PairingState,
  replace: ReplaceCredential,
  save: () => Promise<void>,
): Promise<boolean> {
  if (state.role !== 'phone' || state.phase !== 'active') return false;
  if (state.credentialRenewed) return true;
  if (!state.nextCredential || !CREDENTIAL_TEXT.test(state.nextCredential)) {
    state.nextCredential = randomCredential();
    try {
      await save();
    } catch {
      // Never send a credential that a reload could lose.
      delete state.nextCredential;
      return false;
    }
  }
  const next = state.nextCredential;
  for (const current of [state.credential, next]) {
    try {
      await replace(current, next);
    } catch {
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
    return true;
  }
  return false;
}
