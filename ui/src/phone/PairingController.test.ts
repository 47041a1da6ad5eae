// @vitest-environment node
// Both roles of the pairing controller wired to each other through an in-memory relay, with the
// real JOSE crypto. Node's environment keeps WebCrypto and typed arrays in one realm for jose.
import { CompactEncrypt, CompactSign, base64url, decodeJwt, importJWK } from 'jose';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { MESSAGES, PairingController } from './PairingController';
import {
  displayCode,
  generateIdentity,
  normalizeCode,
  phoneCredential,
  publicIdentity,
  sealMessage,
  type DeviceIdentity,
  type PublicIdentity,
} from './protocol';
import { GRANT, MemoryRelay, desktopHost, pendingRequest, phoneHost } from './testRelay';

const T0 = Date.UTC(2026, 11, 16, 14, 0, 0, 250);

async function setup() {
  const clock = { t: T0 };
  const now = () => clock.t;
  const relay = new MemoryRelay();
  const dHost = await desktopHost(relay, now);
  const pHost = phoneHost(relay);
  const desktop = new PairingController('desktop', dHost, { now });
  const phone = new PairingController('phone', pHost, { now });
  return { clock, relay, dHost, pHost, desktop, phone };
}

type World = Awaited<ReturnType<typeof setup>>;

/** Runs both sides up to an active pairing. */
async function paired(): Promise<World> {
  const w = await setup();
  await w.desktop.start();
  await w.phone.start(displayCode(GRANT.code));
  await w.desktop.tick();
  await w.desktop.confirm(w.desktop.verification);
  await w.phone.confirm();
  await w.desktop.tick();
  await w.phone.tick();
  expect(w.desktop.state?.phase).toBe('active');
  expect(w.phone.state?.phase).toBe('active');
  return w;
}

/** Signs arbitrary claims with a sender's key and seals them to the receiver, bypassing every rule. */
async function craft(sender: DeviceIdentity, receiver: PublicIdentity, claims: Record<string, unknown>) {
  const jwt = await new CompactSign(new TextEncoder().encode(JSON.stringify(claims)))
    .setProtectedHeader({ alg: 'ES256', typ: 'korvane+jwt' })
    .sign(await importJWK(sender.signingPrivate, 'ES256'));
  return new CompactEncrypt(new TextEncoder().encode(jwt))
    .setProtectedHeader({ alg: 'ECDH-ES', enc: 'A256GCM', cty: 'JWT' })
    .encrypt(await importJWK(receiver.encryption, 'ECDH-ES'));
}

function claimsFor(from: DeviceIdentity, to: PublicIdentity, pair: string, type: string, body: object, now: number) {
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

afterEach(() => {
  vi.useRealTimers();
});

describe('pairing codes', () => {
  it.each([
    ['0123456789ABCDEF0123456789ABCDEF', GRANT.code],
    ['0123-4567-89ab-cdef-0123-4567-89ab-cdef', GRANT.code],
    [' 0123 4567 89AB CDEF\t0123 4567 89AB CDEF\n', GRANT.code],
    ['0123 4567-89Ab cdef 01234567 89abcdef', GRANT.code],
  ])('normalises %j', (typed, code) => {
    expect(normalizeCode(typed)).toBe(code);
  });

  it.each([
    '0123456789abcdef0123456789abcde',
    '0123456789abcdef0123456789abcdef0',
    'g123456789abcdef0123456789abcdef',
    '',
  ])('refuses %j', (typed) => {
    expect(() => normalizeCode(typed)).toThrow('Enter all 32 characters from the computer.');
  });

  it('displays upper case in eight groups of four', () => {
    expect(displayCode(GRANT.code)).toBe('0123 4567 89AB CDEF 0123 4567 89AB CDEF');
  });
});

describe('pairing', () => {
  it('pairs both sides after both confirm the same verification code, and enrolls the phone key', async () => {
    const w = await setup();
    await w.desktop.start();
    expect(w.desktop.state?.code).toBe(GRANT.code);
    expect(w.desktop.verification).toBe('');
    expect(w.desktop.message).toBe(MESSAGES.compare);

    await w.phone.start('0123-4567-89AB-CDEF 0123 4567 89ab cdef');
    expect(w.phone.state?.pair).toBe(GRANT.pair);
    expect(w.phone.state?.credential).toBe(await phoneCredential(GRANT.code));
    expect(w.phone.verification).toMatch(/^([0-9A-F]{4} ){5}[0-9A-F]{4}$/);

    await w.desktop.tick();
    expect(w.desktop.verification).toBe(w.phone.verification);
    expect(w.desktop.state?.peer).toEqual(publicIdentity(w.phone.state!.local));

    await w.desktop.confirm(w.desktop.verification);
    expect(w.desktop.state?.phase).toBe('pairing');
    await w.phone.confirm();
    expect(w.phone.state?.phase).toBe('pairing'); // only "ready" activates the phone
    await w.desktop.tick();
    expect(w.desktop.state?.phase).toBe('active');
    expect(w.desktop.state?.code).toBeUndefined();
    await w.phone.tick();
    expect(w.phone.state?.phase).toBe('active');

    expect(w.dHost.enrolled).toHaveLength(1);
    const e = w.dHost.enrolled[0];
    expect([e.pair, e.desktop, e.phone]).toEqual([GRANT.pair, w.desktop.state!.local.id, w.phone.state!.local.id]);
    expect(e.key).toHaveLength(65);
    expect(e.key[0]).toBe(4);

    // Both sides survive a restart from what they saved; private keys stay in their own saves.
    const again = new PairingController('desktop', w.dHost, { now: () => w.clock.t });
    await again.restore();
    expect(again.state?.phase).toBe('active');
    expect(again.verification).toBe(w.phone.verification);
    expect(w.dHost.saved).not.toContain(w.phone.state!.local.signingPrivate.d);
    for (const post of w.relay.posts) expect(post.envelope).not.toContain(w.desktop.state!.local.signingPrivate.d);
  });

  it('gives a different verification code to a different phone, and keeps the first phone that said hello', async () => {
    const w = await setup();
    await w.desktop.start();
    const intruder = new PairingController('phone', phoneHost(w.relay), { now: () => w.clock.t });
    await w.phone.start(GRANT.code);
    // A second phone with the same code finds nothing: the first fetch took the invitation.
    await expect(intruder.start(GRANT.code)).rejects.toThrow(MESSAGES.noInvitation);
    await w.desktop.tick();
    // The desktop resends nothing once it has a peer; another phone's hello is ignored.
    const other = await generateIdentity();
    w.relay.inject(
      GRANT.credential,
      await sealMessage({
        pair: GRANT.pair,
        sender: other,
        receiver: w.phone.state!.peer!,
        type: 'hello',
        body: { identity: publicIdentity(other) },
        now: w.clock.t,
      }),
    );
    await w.desktop.tick();
    expect(w.desktop.state?.peer?.id).toBe(w.phone.state!.local.id);
    const otherCode = await import('./protocol').then((p) =>
      p.verificationCode(GRANT.pair, w.phone.state!.peer!, publicIdentity(other)),
    );
    expect(otherCode).not.toBe(w.desktop.verification);
  });

  it('never activates on a confirmation that carries another fingerprint', async () => {
    const w = await setup();
    await w.desktop.start();
    await w.phone.start(GRANT.code);
    await w.desktop.tick();
    await w.desktop.confirm(w.desktop.verification);
    const phoneId = w.phone.state!.local;
    w.relay.inject(
      GRANT.credential,
      await sealMessage({
        pair: GRANT.pair,
        sender: phoneId,
        receiver: w.phone.state!.peer!,
        type: 'confirm',
        body: { fingerprint: '0000 0000 0000 0000 0000 0000' },
        now: w.clock.t,
      }),
    );
    await w.desktop.tick();
    expect(w.desktop.state?.phase).toBe('pairing');
    expect(w.desktop.state?.peerConfirmed).toBe(false);
    expect(w.dHost.enrolled).toHaveLength(0);
  });

  it('ignores a message addressed to a third identity or to nobody', async () => {
    const w = await setup();
    await w.desktop.start();
    await w.phone.start(GRANT.code);
    await w.desktop.tick();
    await w.desktop.confirm(w.desktop.verification);
    const from = w.phone.state!.local;
    const to = w.phone.state!.peer!;
    const third = publicIdentity(await generateIdentity());
    const good = { fingerprint: w.desktop.verification };
    const elsewhere = claimsFor(from, third, GRANT.pair, 'confirm', good, w.clock.t);
    const nobody: Record<string, unknown> = claimsFor(from, to, GRANT.pair, 'confirm', good, w.clock.t);
    delete nobody.aud;
    // Sealed to this desktop's key, so only the audience claim says who it is for.
    w.relay.inject(GRANT.credential, await craft(from, to, elsewhere));
    w.relay.inject(GRANT.credential, await craft(from, to, nobody));
    await w.desktop.tick();
    expect(w.desktop.state?.peerConfirmed).toBe(false);
    w.relay.inject(
      GRANT.credential,
      await craft(from, to, claimsFor(from, to, GRANT.pair, 'confirm', good, w.clock.t)),
    );
    await w.desktop.tick();
    expect(w.desktop.state?.phase).toBe('active');
  });

  it('ignores a 121-second message and one for another pair', async () => {
    const w = await setup();
    await w.desktop.start();
    await w.phone.start(GRANT.code);
    await w.desktop.tick();
    await w.desktop.confirm(w.desktop.verification);
    const from = w.phone.state!.local;
    const to = w.phone.state!.peer!;
    const good = { fingerprint: w.desktop.verification };
    const long = claimsFor(from, to, GRANT.pair, 'confirm', good, w.clock.t);
    long.exp = long.iat + 121;
    const otherPair = claimsFor(from, to, '00000000-0000-4000-8000-000000000000', 'confirm', good, w.clock.t);
    w.relay.inject(GRANT.credential, await craft(from, to, long));
    w.relay.inject(GRANT.credential, await craft(from, to, otherPair));
    await w.desktop.tick();
    expect(w.desktop.state?.peerConfirmed).toBe(false);
    // The same confirmation with the right window and pair is taken.
    w.relay.inject(
      GRANT.credential,
      await craft(from, to, claimsFor(from, to, GRANT.pair, 'confirm', good, w.clock.t)),
    );
    await w.desktop.tick();
    expect(w.desktop.state?.phase).toBe('active');
  });

  it('lets the window expire: confirm fails, tick says so, restore discards it', async () => {
    const w = await setup();
    await w.desktop.start();
    await w.phone.start(GRANT.code);
    await w.desktop.tick();
    w.clock.t += 120_000;
    await expect(w.desktop.confirm(w.desktop.verification)).rejects.toThrow('Pairing expired.');
    await w.desktop.tick();
    expect(w.desktop.message).toBe(MESSAGES.pairingExpiredTick);
    const restored = new PairingController('desktop', w.dHost, { now: () => w.clock.t });
    await restored.restore();
    expect(restored.state).toBeNull();
    expect(w.dHost.saved).toBeNull();
  });

  it('refuses a start over an existing pairing, a bad grant, and a saved pairing of the wrong shape', async () => {
    const w = await setup();
    await w.desktop.start();
    await expect(w.desktop.start()).rejects.toThrow(MESSAGES.existing);

    const bad = await setup();
    bad.dHost.grant = async () => ({ ...GRANT, credential: 'short' });
    await expect(bad.desktop.start()).rejects.toThrow(MESSAGES.invalidEnrollment);
    expect(bad.desktop.state).toBeNull();

    for (const saved of [
      '{',
      JSON.stringify({ ...JSON.parse(w.dHost.saved!), role: 'phone' }),
      JSON.stringify({ ...JSON.parse(w.dHost.saved!), phase: 'active' }),
    ]) {
      const c = new PairingController('desktop', { ...w.dHost, load: async () => saved }, { now: () => w.clock.t });
      await expect(c.restore()).rejects.toThrow(MESSAGES.invalidSaved);
    }
  });

  it('sets the connection message when the relay fails and clears it when it answers again', async () => {
    const w = await paired();
    w.relay.offline = true;
    await w.desktop.tick();
    expect(w.desktop.message).toBe(MESSAGES.connection);
    w.relay.offline = false;
    await w.desktop.tick();
    expect(w.desktop.message).toBe('');
  });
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
