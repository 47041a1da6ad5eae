// The pairing panel on the desktop, driven through the command bridge exactly as the shell answers
// it: the desktop commands are served by the in-memory relay's desktop fake, and a real phone
// controller pairs with it through the same relay.
import { act, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { deferred, installDesktop, type Call } from '../testing/fakeDesktop';
import { DesktopApprovals } from './desktopApprovals';
import { PhoneApprovals } from './phoneApprovals';
import { PairingPanel, DESKTOP_STORAGE_UNAVAILABLE, LIFECYCLE_EVENT } from './PairingPanel';
import { YourPhone } from './YourPhone';
import { WAITING } from './RemoteTestPanel';
import { TICK_INTERVAL_MS, TickScheduler } from './scheduler';
import { GRANT, MemoryRelay, desktopHost, pendingRequest, phoneHost, type DesktopFake } from './testRelay';

/** Serves the desktop's remote_* commands from the desktop fake. */
function serve(host: DesktopFake, extra: (call: Call) => unknown = () => undefined) {
  return installDesktop(async (call) => {
    const a = call.args as Record<string, never>;
    switch (call.cmd) {
      case 'remote_load':
        return host.load();
      case 'remote_save':
        return host.save(a.value);
      case 'remote_grant':
        return JSON.stringify(await host.grant!());
      case 'remote_exchange':
        return host.exchange(a.credential, a.envelope);
      case 'remote_enroll':
        // The core decodes the SEC1 key itself; here the fake records what the state says.
        host.enrolled.push({ pair: a.pair, desktop: a.desktop, phone: a.phone, key: new Uint8Array(65) });
        return null;
      case 'remote_revoke':
        return host.revoke!(a.pair);
      case 'remote_notify':
        return host.notify!(a.credential, a.requestId, a.expiresAt);
      case 'get_live_snapshot':
        return { requests: host.live };
      default:
        return extra(call);
    }
  });
}

afterEach(() => {
  vi.useRealTimers();
});

function expectText(element: Element | Promise<Element>, expected: string | RegExp): Promise<void> | void {
  const check = (el: Element) => {
    const text = (el.textContent ?? '').replace(/\s+/g, ' ').trim();
    if (typeof expected === 'string') expect(text).toContain(expected);
    else expect(text).toMatch(expected);
  };
  if (element instanceof Promise) return element.then(check);
  check(element);
}

function disabled(element: Element): boolean {
  return (element as HTMLButtonElement).disabled;
}

describe('TickScheduler', () => {
  it('ticks at once, skips tries while a tick runs, and runs a request made meanwhile right after', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const gates: ReturnType<typeof deferred<void>>[] = [];
    let allowed = true;
    const settled = vi.fn();
    const scheduler = new TickScheduler({
      tick: () => {
        const gate = deferred<void>();
        gates.push(gate);
        return gate.promise;
      },
      allowed: () => allowed,
      onFailure: vi.fn(),
      onSettled: settled,
    });
    scheduler.start();
    expect(gates).toHaveLength(1);
    vi.advanceTimersByTime(TICK_INTERVAL_MS * 3);
    expect(gates).toHaveLength(1); // still running: tries are skipped
    scheduler.request();
    gates[0].resolve();
    await vi.waitFor(() => expect(gates).toHaveLength(2));
    gates[1].resolve();
    await vi.waitFor(() => expect(settled).toHaveBeenCalledTimes(2));
    allowed = false;
    vi.advanceTimersByTime(TICK_INTERVAL_MS);
    expect(gates).toHaveLength(2);
    allowed = true;
    vi.advanceTimersByTime(TICK_INTERVAL_MS);
    expect(gates).toHaveLength(3);
    scheduler.stop();
    gates[2].resolve();
    vi.advanceTimersByTime(TICK_INTERVAL_MS * 2);
    expect(gates).toHaveLength(3);
  });

  it('invalidates the connection when a tick throws', async () => {
    const onFailure = vi.fn();
    const scheduler = new TickScheduler({
      tick: () => Promise.reject(new Error('boom')),
      allowed: () => true,
      onFailure,
      onSettled: () => undefined,
    });
    scheduler.start();
    await vi.waitFor(() => expect(onFailure).toHaveBeenCalledTimes(1));
    scheduler.stop();
  });
});

describe('desktop pairing panel', () => {
  it('shows the storage alert and keeps start disabled when the saved pairing cannot be read', async () => {
    installDesktop(() => {
      throw new Error('OS credential storage unavailable.');
    });
    render(<YourPhone />);
    expectText(await screen.findByRole('alert'), DESKTOP_STORAGE_UNAVAILABLE);
    expect(disabled(screen.getByRole('button', { name: 'Start pairing' }))).toBe(true);
  });

  it('cancels the attempt when the desktop user picks a code the phone does not show', async () => {
    const relay = new MemoryRelay();
    const host = await desktopHost(relay, () => Date.now());
    const desktop = serve(host, async () => undefined);
    const user = userEvent.setup();
    render(<YourPhone />);
    const start = await screen.findByRole('button', { name: 'Start pairing' });
    await waitFor(() => expect(disabled(start)).toBe(false));
    await user.click(start);
    // The phone answers an invitation that the desktop has already posted.
    await waitFor(() => expect(relay.posts.length).toBeGreaterThan(0), { timeout: 4000 });
    const phone = new PhoneApprovals(phoneHost(relay));
    await phone.start(GRANT.code);
    const candidates = await screen.findAllByTestId('verification-candidate', {}, { timeout: 4000 });
    const wrong = candidates.find((c) => c.textContent !== phone.verification)!;
    await user.click(wrong);
    expectText(
      await screen.findByRole('alert'),
      'That is not the code the phone shows, so pairing was cancelled. Start pairing again.',
    );
    expect(host.saved).toBeNull();
    expect(desktop.callsOf('remote_enroll')).toHaveLength(0);
    expect(screen.queryByTestId('verification-candidate')).toBeNull();
    expect(disabled(screen.getByRole('button', { name: 'Start pairing' }))).toBe(false);
  });

  it('pairs with a phone: one start for a double click, the code, the verification code, confirm, then the test', async () => {
    const relay = new MemoryRelay();
    const host = await desktopHost(relay, () => Date.now());
    const grant = deferred<void>();
    const testStatus = { value: null as string | null };
    const desktop = serve(host, async (call) => {
      if (call.cmd === 'remote_test_start') {
        testStatus.value = WAITING;
        return WAITING;
      }
      if (call.cmd === 'remote_test_status') return testStatus.value;
      return undefined;
    });
    const realGrant = host.grant!;
    host.grant = async () => {
      await grant.promise;
      return realGrant();
    };
    const user = userEvent.setup();
    render(<YourPhone />);
    const start = await screen.findByRole('button', { name: 'Start pairing' });
    await waitFor(() => expect(disabled(start)).toBe(false));
    await user.click(start);
    await user.click(start);
    grant.resolve();
    expectText(await screen.findByTestId('pairing-code'), '0123 4567 89AB CDEF 0123 4567 89AB CDEF');
    expect(desktop.callsOf('remote_grant')).toHaveLength(1);
    expect(screen.getByText('Waiting for the phone to connect…')).toBeTruthy();
    expectText(screen.getByTestId('pairing-expires'), /^Pairing expires: /);
    expect(disabled(screen.getByRole('button', { name: 'Cancel pairing' }))).toBe(false);

    const phone = new PhoneApprovals(phoneHost(relay));
    await phone.start(GRANT.code);
    // The next scheduled tick takes the phone's hello; the desktop offers three codes to pick from.
    const candidates = await screen.findAllByTestId('verification-candidate', {}, { timeout: 4000 });
    expect(candidates.map((c) => c.textContent)).toContain(phone.verification);
    expect(new Set(candidates.map((c) => c.textContent)).size).toBe(3);
    candidates.forEach((c) => expectText(c, /^([0-9A-F]{4} ){5}[0-9A-F]{4}$/));

    await user.click(screen.getByRole('button', { name: phone.verification }));
    expectText(await screen.findByTestId('verification-code'), phone.verification);
    const waiting = await screen.findByRole('button', { name: 'Confirmed here — waiting for other device' });
    expect(disabled(waiting)).toBe(true);
    await phone.confirm();
    expectText(
      await screen.findByTestId('pairing-saved', {}, { timeout: 4000 }),
      'Pairing saved. Requests appear on the phone while both apps are open. A disconnected phone cannot grant approval.',
    );
    expect(desktop.callsOf('remote_enroll')[0].args).toMatchObject({ pair: GRANT.pair, phone: phone.state!.local.id });
    expect(screen.queryByTestId('pairing-code')).toBeNull();
    expect(disabled(screen.getByRole('button', { name: 'Unpair device' }))).toBe(false);

    // The remote test: the button stays disabled while the test waits for the phone.
    const send = screen.getByRole('button', { name: 'Send harmless test request' });
    await user.click(send);
    expectText(await screen.findByTestId('remote-test-status'), WAITING);
    expect(disabled(send)).toBe(true);
    testStatus.value = 'Allowed once — synthetic test file read.';
    await waitFor(() => expectText(screen.getByTestId('remote-test-status'), testStatus.value!), {
      timeout: 2500,
    });
    expect(disabled(send)).toBe(false);

    // Unpairing revokes on the core first and then forgets.
    await user.click(screen.getByRole('button', { name: 'Unpair device' }));
    expect(await screen.findByRole('button', { name: 'Start pairing' })).toBeTruthy();
    expect(desktop.callsOf('remote_revoke')).toEqual([{ cmd: 'remote_revoke', args: { pair: GRANT.pair } }]);
    expect(host.saved).toBeNull();
  }, 20_000);

  it('keeps ticking while hidden, forwards a pending request and reports a failed alert and a failed revoke', async () => {
    const relay = new MemoryRelay();
    const host = await desktopHost(relay, () => Date.now());
    const desktop = new DesktopApprovals(host);
    const phone = new PhoneApprovals(phoneHost(relay));
    await desktop.start();
    await phone.start(GRANT.code);
    await desktop.tick();
    await desktop.confirm(desktop.verification);
    await phone.confirm();
    await desktop.tick();
    host.live = [pendingRequest(Date.now() + 60_000)];
    host.notify = async () => {
      throw new Error('Notification unavailable.');
    };
    host.revokeFails = true;
    serve(host);

    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const posted = relay.posts.length;
    const { rerender } = render(<PairingPanel controller={desktop} hidden />);
    expect(screen.getByTestId('pairing-panel').hidden).toBe(true);
    // The first tick runs at once and announces the request (its alert fails).
    expectText(
      await screen.findByTestId('pairing-notification'),
      'Phone alert unavailable. Open KORVANE on the phone to review this request.',
    );
    await vi.waitFor(() => expect(relay.posts.length).toBeGreaterThanOrEqual(posted + 4), { timeout: 5000 });
    await phone.tick();
    expect(phone.snapshot().requests).toHaveLength(1);

    vi.useRealTimers();
    rerender(<PairingPanel controller={desktop} />);
    await userEvent.click(screen.getByRole('button', { name: 'Unpair device' }));
    expectText(await screen.findByRole('alert'), 'Phone decision rejected.');
    expect(disabled(screen.getByRole('button', { name: 'Unpair device' }))).toBe(false);
  });
});

describe('phone pairing panel', () => {
  it('takes the code from the field and pauses ticking while the app is paused', async () => {
    // jsdom renders nothing, so it reports the document as not visible; a phone's screen is.
    vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('visible');
    const relay = new MemoryRelay();
    const host = await desktopHost(relay, () => Date.now());
    const desktop = new DesktopApprovals(host);
    await desktop.start();
    const pHost = phoneHost(relay);
    const exchange = vi.spyOn(pHost, 'exchange');
    const phone = new PhoneApprovals(pHost);
    const tick = phone.tick.bind(phone);
    let ticking = 0;
    phone.tick = () => {
      ticking += 1;
      return tick().finally(() => (ticking -= 1));
    };
    render(<PairingPanel controller={phone} />);
    expect(screen.getByRole('heading', { name: 'Pair your computer' })).toBeTruthy();
    const field = screen.getByRole('textbox', { name: 'Pairing code' });
    expect(field.getAttribute('maxlength')).toBe('64');
    expect(field.getAttribute('autocomplete')).toBe('off');
    expect(field.getAttribute('spellcheck')).toBe('false');
    const connect = screen.getByRole('button', { name: 'Connect to computer' });
    await waitFor(() => expect(disabled(connect)).toBe(false));
    await userEvent.type(field, '0123 4567 89ab cdef 0123 4567 89ab cdeX');
    await userEvent.click(connect);
    expectText(await screen.findByRole('alert'), 'Enter all 32 characters from the computer.');
    await userEvent.clear(field);
    await userEvent.type(field, '0123-4567-89AB-CDEF-0123-4567-89AB-CDEF');
    await userEvent.click(connect);
    expectText(await screen.findByTestId('verification-code'), phone.verification);
    expect(screen.queryByRole('alert')).toBeNull();

    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    act(() => {
      window.dispatchEvent(new CustomEvent(LIFECYCLE_EVENT, { detail: 'paused' }));
    });
    await vi.waitFor(() => expect(ticking).toBe(0)); // a tick already under way may finish
    const paused = exchange.mock.calls.length;
    await act(async () => {
      vi.advanceTimersByTime(TICK_INTERVAL_MS * 3);
    });
    expect(ticking).toBe(0);
    expect(exchange.mock.calls.length).toBe(paused);
    act(() => {
      window.dispatchEvent(new CustomEvent(LIFECYCLE_EVENT, { detail: 'resumed' }));
    });
    await vi.waitFor(() => expect(exchange.mock.calls.length).toBeGreaterThan(paused));
  });
});
