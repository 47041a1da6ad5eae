// @vitest-environment node
// The phone leaving its code-derived relay credential once the pairing is active: both controllers
// through the in-memory relay, which refuses a replaced credential as the relay does.
import { describe, expect, it } from 'vitest';
import type { PairingState } from './handshake';
import { paired, T0 } from './pairingWorld';
import { PhoneApprovals } from './phoneApprovals';
import { phoneCredential } from './protocol';
import { GRANT, pendingRequest } from './testRelay';

async function pairedWithRenewal() {
  const w = await paired();
  const { relay, pHost, clock } = w;
  pHost.replaceCredential = (credential, next) => relay.replaceCredential(credential, next);
  const now = () => clock.t;
  const codeCredential = await phoneCredential(GRANT.code);
  const saved = () => JSON.parse(pHost.saved ?? 'null') as PairingState;
  /** A reload of the phone app: a new phone side from what was saved. */
  const reload = async () => {
    const again = new PhoneApprovals(pHost, { now });
    await again.restore();
    return again;
  };
  return { ...w, codeCredential, saved, reload };
}

/** The desktop offers one request, the phone allows it, and the desktop applies it. */
async function approveOne(w: Awaited<ReturnType<typeof pairedWithRenewal>>, phone: PhoneApprovals) {
  const request = pendingRequest(T0 + 60_000);
  w.dHost.live = [request];
  await w.desktop.tick();
  await phone.tick();
  expect(phone.snapshot().requests.map((r) => r.id)).toEqual([request.id]);
  const receipt = phone.decide(phone.state!.peer!.id, request.id, 'allow_once');
  await phone.tick(); // queued behind the decision's sending
  await w.desktop.tick();
  await phone.tick();
  await expect(receipt).resolves.toMatchObject({ accepted: true, choice: 'allow_once' });
  expect(request.state).toBe('ready');
}

describe('relay credential renewal', () => {
  it('replaces the code-derived credential after pairing, survives a reload and keeps approvals working', async () => {
    const w = await pairedWithRenewal();
    expect(w.phone.state?.credential).toBe(w.codeCredential);
    await w.phone.tick();
    const renewed = w.phone.state!.credential;
    expect(renewed).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(renewed).not.toBe(w.codeCredential);
    await expect(w.relay.exchange(w.codeCredential, null)).rejects.toThrow();
    expect(w.saved()).toMatchObject({ credential: renewed, credentialRenewed: true });
    expect(w.saved().nextCredential).toBeUndefined();
    await approveOne(w, w.phone);

    const reloaded = await w.reload();
    await reloaded.tick();
    expect(reloaded.state?.credential).toBe(renewed);
    await approveOne(w, reloaded);
  });

  it('keeps the new credential before sending it and confirms it after a lost reply, also across a reload', async () => {
    const w = await pairedWithRenewal();
    // The relay takes the new credential but both replies (to the old and to the new one) are lost:
    // the phone still holds both.
    w.relay.loseReplacementReplies = 2;
    await w.phone.tick();
    const pending = w.saved().nextCredential!;
    expect(pending).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(w.saved().credential).toBe(w.codeCredential);
    await expect(w.relay.exchange(w.codeCredential, null)).rejects.toThrow();
    // The retry, made with the new credential after a reload, confirms it.
    const reloaded = await w.reload();
    await reloaded.tick();
    expect(reloaded.state?.credential).toBe(pending);
    expect(w.saved()).toMatchObject({ credential: pending, credentialRenewed: true });
    await approveOne(w, reloaded);
  });

  it('retries with the same new credential while the relay is unreachable, and never sends one it could not save', async () => {
    const w = await pairedWithRenewal();
    w.relay.offline = true;
    await w.phone.tick();
    const pending = w.saved().nextCredential!;
    expect(w.phone.state?.credential).toBe(w.codeCredential);
    w.relay.offline = false;
    await w.phone.tick();
    expect(w.phone.state?.credential).toBe(pending);

    const v = await pairedWithRenewal();
    v.pHost.save = () => Promise.reject(new Error('Storage failed.'));
    await v.phone.tick();
    expect(v.phone.state?.credential).toBe(v.codeCredential);
    expect(v.phone.state?.nextCredential).toBeUndefined();
    await expect(v.relay.exchange(v.codeCredential, null)).resolves.toEqual({ messages: [] });
  });

  it('asks a relay without the replacement route once a session and keeps the code-derived credential', async () => {
    const w = await pairedWithRenewal();
    w.relay.replacementStatus = 404;
    for (let i = 0; i < 3; i += 1) await w.phone.tick();
    expect(w.relay.replacementCalls).toBe(1);
    expect(w.phone.state?.credential).toBe(w.codeCredential);
    await approveOne(w, w.phone);
    expect(w.relay.replacementCalls).toBe(1);

    // A reload asks once more, and the relay that learnt the route then takes the new credential.
    const reloaded = await w.reload();
    await reloaded.tick();
    await reloaded.tick();
    expect(w.relay.replacementCalls).toBe(2);
    w.relay.replacementStatus = null;
    await approveOne(w, reloaded);
    const again = await w.reload();
    await again.tick();
    expect(again.state?.credential).not.toBe(w.codeCredential);
    expect(w.saved()).toMatchObject({ credential: again.state?.credential, credentialRenewed: true });
  });

  it('keeps asking a relay that fails the replacement with a 503, and approvals work meanwhile', async () => {
    const w = await pairedWithRenewal();
    w.relay.replacementStatus = 503;
    await w.phone.tick();
    const afterOne = w.relay.replacementCalls;
    expect(afterOne).toBeGreaterThan(0);
    await w.phone.tick();
    expect(w.relay.replacementCalls).toBeGreaterThan(afterOne);
    await approveOne(w, w.phone);
    expect(w.phone.state?.credential).toBe(w.codeCredential);
    w.relay.replacementStatus = null;
    await w.phone.tick();
    expect(w.phone.state?.credential).not.toBe(w.codeCredential);
    expect(w.phone.state?.credentialRenewed).toBe(true);
  });
});
