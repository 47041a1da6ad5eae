// The verification code's known answers, shared by the interface's and the phone app's tests.
import { expect } from 'vitest';
import vectors from '../../../protocol/verification_vectors.json';
import { verificationCode, type PublicIdentity } from './protocol';

/** Checks `verificationCode` against every shared vector, and that swapping the roles changes it. */
export async function expectVerificationVectors(): Promise<void> {
  for (const v of vectors.vectors) {
    const desktop = v.desktop as PublicIdentity;
    const phone = v.phone as PublicIdentity;
    expect(await verificationCode(v.pair, desktop, phone), v.name).toBe(v.code);
    expect(await verificationCode(v.pair, phone, desktop), `${v.name}, roles swapped`).not.toBe(v.code);
  }
}
