// @vitest-environment node
// The desktop's and the phone's approvals over an in-memory relay: announce, snapshot, decide,
// receipt and accept.
// Node's environment keeps WebCrypto and typed arrays in one realm for jose.
import { base64url, decodeJwt } from 'jose';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { MESSAGES } from './handshake';
import { paired, claimsFor } from './pairingWorld';
import { phoneCredential, publicIdentity, sealMessage } from './protocol';
import { GRANT, pendingRequest } from './testRelay';

afterEach(() => {
  vi.useRealTimers();
});

describe('approvals', () => {
  it('forwards only the first pending unexpired request, alerts once, and applies the signed decision', async () => {
    const w = await paired();
    const expired = pendingRequest(w.clock.t - 1);
    const ready = pendingRequest(w.clock.t + 60_000, { state: 'ready' });
    const first = pendingRequest(w.clock.t + 90_000, {
      attempt: {
        agent: 'Ünïcode "agent"\n',
        kind: 'read_file',
        resource: '/Users/demo/Documents/Finance/a\\b/taxes.pdf',
        fileCount: 3,
        suspicious: true,
        knownExecutable: false,
      },
    });
    const second = pendingRequest(w.clock.t + 100_000);
    w.dHost.live = [expired, ready, first, second];

    await w.desktop.tick();
    await w.desktop.tick();
    expect(w.dHost.notified).toEqual([{ requestId: first.id, expiresAt: first.expiresAt }]);
    await w.phone.tick();
    const view = w.phone.snapshot();
    expect(view.computer).toEqual({ id: w.desktop.state!.local.id, name: 'Paired computer', connected: true });
    expect(view.requests.map((r) => r.id)).toEqual([first.id]);

    const computer = view.computer!.id;
    const decision = w.phone.decide(computer, first.id, 'allow_once');
    const outcome = decision.then(
      (r) => r,
      (e: Error) => e,
    );
    await expect(w.phone.decide(computer, first.id, 'block')).rejects.toThrow(MESSAGES.approvalUnavailable);
    await w.desktop.tick(); // accepts and answers with the receipt
    expect(first.state).toBe('ready');
    await w.phone.tick();
    expect(await outcome).toEqual({
      computerId: computer,
      requestId: first.id,
      pairingId: GRANT.pair,
      decisionId: expect.any(String),
      choice: 'allow_once',
      accepted: true,
    });
  });

  it('refuses a decision on a stale snapshot, an unknown request or another computer', async () => {
    const w = await paired();
    const request = pendingRequest(w.clock.t + 90_000);
    w.dHost.live = [request];
    await w.desktop.tick();
    await w.phone.tick();
    const computer = w.desktop.state!.local.id;
    await expect(w.phone.decide(computer, 'not-shown', 'allow_once')).rejects.toThrow(MESSAGES.approvalUnavailable);
    await expect(w.phone.decide(GRANT.pair, request.id, 'allow_once')).rejects.toThrow(MESSAGES.approvalUnavailable);
    w.clock.t += 8_000;
    expect(w.phone.snapshot()).toEqual({
      computer: { id: computer, name: 'Paired computer', connected: false },
      requests: [],
    });
    await expect(w.phone.decide(computer, request.id, 'allow_once')).rejects.toThrow(MESSAGES.approvalUnavailable);
  });

  it('ignores a snapshot with two requests, an older one after a newer one, and one in flight across a reconnect', async () => {
    const w = await paired();
    const desktopId = w.desktop.state!.local;
    const phoneId = publicIdentity(w.phone.state!.local);
    const phoneBox = await phoneCredential(GRANT.code);
    const a = pendingRequest(w.clock.t + 90_000);
    const b = pendingRequest(w.clock.t + 90_000);
    const snap = (requests: unknown[], at: number) =>
      sealMessage({
        pair: GRANT.pair,
        sender: desktopId,
        receiver: phoneId,
        type: 'snapshot',
        body: { requests },
        now: at,
      });

    w.relay.inject(phoneBox, await snap([a, b], w.clock.t));
    await w.phone.tick();
    expect(w.phone.snapshot().requests).toEqual([]);

    w.clock.t += 2_000;
    w.relay.inject(phoneBox, await snap([a], w.clock.t));
    w.relay.inject(phoneBox, await snap([b], w.clock.t - 2_000));
    await w.phone.tick();
    expect(w.phone.snapshot().requests.map((r) => r.id)).toEqual([a.id]);

    // A malformed request (a risk that does not exist) is not shown either.
    w.clock.t += 1_000;
    w.relay.inject(phoneBox, await snap([{ ...b, assessment: { ...b.assessment, risk: 'HARMLESS' } }], w.clock.t));
    await w.phone.tick();
    expect(w.phone.snapshot().requests.map((r) => r.id)).toEqual([a.id]);

    // A tick whose exchange is still running when the connection is invalidated keeps nothing.
    w.relay.inject(phoneBox, await snap([b], w.clock.t));
    const exchange = w.pHost.exchange;
    w.pHost.exchange = async (credential, envelope) => {
      const reply = await exchange(credential, envelope);
      if (envelope === null) w.phone.invalidateConnection();
      return reply;
    };
    await w.phone.tick();
    expect(w.phone.snapshot().requests).toEqual([]);
  });

  it('fails a decision without a receipt after 20 seconds with the unconfirmed message', async () => {
    const w = await paired();
    const request = pendingRequest(w.clock.t + 90_000);
    w.dHost.live = [request];
    await w.desktop.tick();
    await w.phone.tick();
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const decision = w.phone.decide(w.desktop.state!.local.id, request.id, 'block').catch((e: Error) => e);
    await vi.waitFor(() => expect(w.phone.decisionPending).toBe(true));
    vi.advanceTimersByTime(20_000);
    expect(((await decision) as Error).message).toBe(MESSAGES.unconfirmed);
    expect(w.phone.decisionPending).toBe(false);
  });

  it('never applies a decision the phone has written off, even when a relay holds it back and releases it later', async () => {
    const w = await paired();
    const request = pendingRequest(w.clock.t + 110_000);
    w.dHost.live = [request];
    await w.desktop.tick();
    await w.phone.tick();
    const computer = w.desktop.state!.local.id;
    const phoneCred = w.phone.state!.credential;
    w.relay.holding.add(phoneCred);
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });

    // "Allow once" is confirmed by the relay but held back; the phone writes it off after 20 s.
    const allow = w.phone.decide(computer, request.id, 'allow_once').catch((e: Error) => e);
    await vi.waitFor(() => expect(w.phone.decisionPending).toBe(true));
    w.clock.t += 20_000;
    vi.advanceTimersByTime(20_000);
    expect(((await allow) as Error).message).toBe(MESSAGES.unconfirmed);

    // The phone offers the request again and the user taps "Block"; the relay drops that one.
    await w.desktop.tick();
    await w.phone.tick();
    const block = w.phone.decide(computer, request.id, 'block').catch((e: Error) => e);
    await vi.waitFor(() => expect(w.phone.decisionPending).toBe(true));
    expect(w.relay.held).toHaveLength(2);

    // 40 s after the first tap the relay releases the "Allow once" alone.
    w.clock.t += 20_000;
    w.relay.holding.delete(phoneCred);
    w.relay.release(0);
    await w.desktop.tick();
    expect(w.dHost.accepted).toEqual([]);
    expect(request.state).not.toBe('ready');
    vi.advanceTimersByTime(20_000);
    expect(((await block) as Error).message).toBe(MESSAGES.unconfirmed);
  });

  it('signs a decision to expire no later than the wait for its receipt', async () => {
    const w = await paired();
    const request = pendingRequest(w.clock.t + 110_000);
    w.dHost.live = [request];
    await w.desktop.tick();
    await w.phone.tick();
    const tapped = w.clock.t;
    const decision = w.phone.decide(w.desktop.state!.local.id, request.id, 'block').catch((e: Error) => e);
    await vi.waitFor(() => expect(w.phone.decisionPending).toBe(true));
    await w.desktop.tick();
    const claims = decodeJwt(w.dHost.accepted[0]);
    expect(claims.exp! * 1000).toBeLessThanOrEqual(tapped + 20_000);
    expect(claims.exp! * 1000).toBeGreaterThan(tapped + 18_000);
    await w.phone.tick();
    expect(await decision).toMatchObject({ accepted: true, choice: 'block' });
  });

  it('refuses a JWT over 16384 bytes before encrypting it', async () => {
    const w = await paired();
    const sender = w.phone.state!.local;
    const receiver = w.phone.state!.peer!;
    // Header, claims and the 86-character signature: find the padding that lands on each size.
    const b64 = (value: object) => base64url.encode(JSON.stringify(value)).length;
    const header = b64({ alg: 'ES256', typ: 'korvane+jwt' });
    const size = (pad: number) => {
      const claims = claimsFor(sender, receiver, GRANT.pair, 'hello', { pad: 'x'.repeat(pad) }, w.clock.t);
      return header + 1 + b64(claims) + 1 + 86;
    };
    let pad = 11_000;
    while (size(pad + 1) <= 16_384) pad += 1;
    const seal = (p: number) =>
      sealMessage({ pair: GRANT.pair, sender, receiver, type: 'hello', body: { pad: 'x'.repeat(p) }, now: w.clock.t });
    await expect(seal(pad)).resolves.toMatch(/^[\w-]+(\.[\w-]*){4}$/);
    // base64url skips a length now and then; with this header the first size over the limit is 16385.
    expect(size(pad + 1)).toBe(16_385);
    await expect(seal(pad + 1)).rejects.toThrow('Message too large');
  });

  it('forget revokes first, keeps the pairing when revoking fails, and fails pending decisions', async () => {
    const w = await paired();
    w.dHost.revokeFails = true;
    await expect(w.desktop.forget()).rejects.toThrow('Phone decision rejected.');
    expect(w.desktop.state?.phase).toBe('active');
    expect(w.dHost.saved).not.toBeNull();
    w.dHost.revokeFails = false;
    await w.desktop.forget();
    expect(w.dHost.revoked).toEqual([GRANT.pair]);
    expect(w.desktop.state).toBeNull();
    expect(w.dHost.saved).toBeNull();

    const request = pendingRequest(w.clock.t + 90_000);
    w.phone.invalidateConnection();
    const p = await paired();
    p.dHost.live = [request];
    await p.desktop.tick();
    await p.phone.tick();
    const decision = p.phone.decide(p.desktop.state!.local.id, request.id, 'allow_once').catch((e: Error) => e);
    await vi.waitFor(() => expect(p.phone.decisionPending).toBe(true));
    await p.phone.forget();
    expect(((await decision) as Error).message).toBe(MESSAGES.removed);
    expect(p.pHost.saved).toBeNull();
  });

  it('does not apply a decision whose request changed after the phone saw it', async () => {
    const w = await paired();
    const request = pendingRequest(w.clock.t + 90_000);
    w.dHost.live = [request];
    await w.desktop.tick();
    await w.phone.tick();
    request.expiresAt += 1; // the core's copy moved on: the signed digest no longer matches
    const decision = w.phone.decide(w.desktop.state!.local.id, request.id, 'allow_once');
    await w.phone.tick(); // queued behind the decision, so the decision is on the relay
    await w.desktop.tick();
    expect(request.state).toBe('pending');
    void decision.catch(() => undefined);
    await w.phone.forget();
  });
});
