// Both sides of the phone protocol wired to each other through the in-memory relay, with the real
// JOSE crypto, and messages crafted past every rule of the sender: what the protocol tests share.
import { CompactEncrypt, CompactSign, importJWK } from 'jose';
import { expect } from 'vitest';
import { DesktopApprovals } from './desktopApprovals';
import { PhoneApprovals } from './phoneApprovals';
import { displayCode, type DeviceIdentity, type PublicIdentity } from './protocol';
import { GRANT, MemoryRelay, desktopHost, phoneHost } from './testRelay';

export const T0 = Date.UTC(2026, 11, 16, 14, 0, 0, 250);

export async function setup() {
  const clock = { t: T0 };
  const now = () => clock.t;
  const relay = new MemoryRelay();
  const dHost = await desktopHost(relay, now);
  const pHost = phoneHost(relay);
  const desktop = new DesktopApprovals(dHost, { now });
  const phone = new PhoneApprovals(pHost, { now });
  return { clock, relay, dHost, pHost, desktop, phone };
}

export type World = Awaited<ReturnType<typeof setup>>;

/** Runs both sides until the desktop has the phone's hello and shows the verification code. */
export async function introduced(code: string = GRANT.code): Promise<World> {
  const w = await setup();
  await w.desktop.start();
  await w.phone.start(code);
  await w.desktop.tick();
  return w;
}

/** Runs both sides until the desktop has confirmed the code and waits for the phone's confirmation. */
export async function awaitingPhoneConfirm(): Promise<World> {
  const w = await introduced();
  await w.desktop.confirm(w.desktop.verification);
  return w;
}

/** Runs both sides up to an active pairing. */
export async function paired(): Promise<World> {
  const w = await introduced(displayCode(GRANT.code));
  await w.desktop.confirm(w.desktop.verification);
  await w.phone.confirm();
  await w.desktop.tick();
  await w.phone.tick();
  expect(w.desktop.state?.phase).toBe('active');
  expect(w.phone.state?.phase).toBe('active');
  return w;
}

/** Signs arbitrary claims with a sender's key and seals them to the receiver, bypassing every rule. */
export async function craft(sender: DeviceIdentity, receiver: PublicIdentity, claims: Record<string, unknown>) {
  const jwt = await new CompactSign(new TextEncoder().encode(JSON.stringify(claims)))
    .setProtectedHeader({ alg: 'ES256', typ: 'korvane+jwt' })
    .sign(await importJWK(sender.signingPrivate, 'ES256'));
  return new CompactEncrypt(new TextEncoder().encode(jwt))
    .setProtectedHeader({ alg: 'ECDH-ES', enc: 'A256GCM', cty: 'JWT' })
    .encrypt(await importJWK(receiver.encryption, 'ECDH-ES'));
}

/** The claims of the phone's confirmation of the desktop's code, to alter and seal with `craft`. */
export function phoneConfirmClaims(w: World): Record<string, unknown> {
  const fingerprint = { fingerprint: w.desktop.verification };
  return claimsFor(w.phone.state!.local, w.phone.state!.peer!, GRANT.pair, 'confirm', fingerprint, w.clock.t);
}

export function claimsFor(
  from: DeviceIdentity,
  to: PublicIdentity,
  pair: string,
  type: string,
  body: object,
  now: number,
) {
  const iat = Math.floor(now / 1000);
  return {
    version: 1,
    pairingId: pair,
    type,
    body,
    iss: from.id,
    aud: to.id,
    jti: crypto.randomUUID(),
    iat,
    exp: iat + 120,
  };
}
