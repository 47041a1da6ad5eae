// @vitest-environment node
// The handshake both roles share, run between a desktop and a phone over an in-memory relay.
// Node's environment keeps WebCrypto and typed arrays in one realm for jose.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { DesktopApprovals } from './desktopApprovals';
import { MESSAGES } from './handshake';
import { awaitingPhoneConfirm, craft, introduced, paired, phoneConfirmClaims, setup } from './pairingWorld';
import { PhoneApprovals } from './phoneApprovals';
import { displayCode, generateIdentity, normalizeCode, phoneCredential, publicIdentity, sealMessage } from './protocol';
import { GRANT, phoneHost } from './testRelay';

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
    const again = new DesktopApprovals(w.dHost, { now: () => w.clock.t });
    await again.restore();
    expect(again.state?.phase).toBe('active');
    expect(again.verification).toBe(w.phone.verification);
    expect(w.dHost.saved).not.toContain(w.phone.state!.local.signingPrivate.d);
    for (const post of w.relay.posts) expect(post.envelope).not.toContain(w.desktop.state!.local.signingPrivate.d);
  });

  it('gives a different verification code to a different phone, and keeps the first phone that said hello', async () => {
    const w = await setup();
    await w.desktop.start();
    const intruder = new PhoneApprovals(phoneHost(w.relay), { now: () => w.clock.t });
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
    const w = await awaitingPhoneConfirm();
    w.relay.inject(
      GRANT.credential,
      await sealMessage({
        pair: GRANT.pair,
        sender: w.phone.state!.local,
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

  it.each<[string, (claims: Record<string, unknown>) => Promise<void> | void]>([
    [
      'addressed to a third identity',
      async (claims) => {
        claims.aud = publicIdentity(await generateIdentity()).id;
      },
    ],
    ['addressed to nobody', (claims) => void delete claims.aud],
    ['valid for 121 seconds', (claims) => void (claims.exp = (claims.iat as number) + 121)],
    ['for another pair', (claims) => void (claims.pairingId = '00000000-0000-4000-8000-000000000000')],
  ])('ignores a confirmation %s and takes the same one made right', async (_name, alter) => {
    const w = await awaitingPhoneConfirm();
    const from = w.phone.state!.local;
    const to = w.phone.state!.peer!;
    const wrong = phoneConfirmClaims(w);
    await alter(wrong);
    // Sealed to this desktop's key and signed by the phone, so only the claims are wrong.
    w.relay.inject(GRANT.credential, await craft(from, to, wrong));
    await w.desktop.tick();
    expect(w.desktop.state?.peerConfirmed).toBe(false);
    w.relay.inject(GRANT.credential, await craft(from, to, phoneConfirmClaims(w)));
    await w.desktop.tick();
    expect(w.desktop.state?.phase).toBe('active');
  });

  it('lets the window expire: confirm fails, tick says so, restore discards it', async () => {
    const w = await introduced();
    w.clock.t += 120_000;
    await expect(w.desktop.confirm(w.desktop.verification)).rejects.toThrow('Pairing expired.');
    await w.desktop.tick();
    expect(w.desktop.message).toBe(MESSAGES.pairingExpiredTick);
    const restored = new DesktopApprovals(w.dHost, { now: () => w.clock.t });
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
      const c = new DesktopApprovals({ ...w.dHost, load: async () => saved }, { now: () => w.clock.t });
      await expect(c.restore()).rejects.toThrow(MESSAGES.invalidSaved);
    }
  });

  it('keeps one view until something shown changes, and tells its subscribers then', async () => {
    const w = await paired();
    const seen: string[] = [];
    const unsubscribe = w.desktop.subscribe(() => seen.push(w.desktop.view().state?.phase ?? 'none'));
    const view = w.desktop.view();
    expect(view.state?.phase).toBe('active');
    await w.desktop.tick(); // an announce with nothing new to show
    expect(w.desktop.view()).toBe(view);
    expect(seen).toEqual([]);
    w.relay.offline = true;
    await w.desktop.tick();
    expect(w.desktop.view().message).toBe(MESSAGES.connection);
    await w.desktop.forget();
    expect(seen).toEqual(['active', 'none']);
    unsubscribe();
    w.relay.offline = false;
    await w.phone.forget();
    await w.desktop.restore();
    expect(seen).toHaveLength(2);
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
