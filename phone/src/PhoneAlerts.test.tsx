// Turning alerts on and off on the phone, with the browser's Push API and the relay replaced at
// the browser boundary only: permission asked from the tap alone, the subscription registered
// under the phone's credential, refusals and missing support said plainly.
import { render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import type { PhoneApprovals } from '@shared/phoneApprovals';
import { PhoneAlerts } from './PhoneAlerts';
import { SUBSCRIPTION_PATH, TEXTS, type PushBrowser, type PushSupport } from './pushAlerts';

const CREDENTIAL = 'A'.repeat(43);
const KEY = 'BP' + 'x'.repeat(85);
const controller = { state: { credential: CREDENTIAL } } as unknown as PhoneApprovals;

function fakeBrowser({
  support = 'supported' as PushSupport,
  permission = 'default' as NotificationPermission,
  grant = 'granted' as NotificationPermission,
  relay = { enabled: true, subscribed: false },
  putStatus = 200,
} = {}) {
  const calls: { method: string; auth: string; body?: unknown }[] = [];
  let subscription: { toJSON(): unknown; unsubscribe: () => Promise<boolean> } | null = null;
  const state = { ...relay };
  const pushManager = {
    getSubscription: vi.fn(async () => subscription),
    subscribe: vi.fn(async (options: PushSubscriptionOptionsInit) => {
      expect(options.userVisibleOnly).toBe(true);
      expect((options.applicationServerKey as Uint8Array).length).toBe(65);
      subscription = {
        toJSON: () => ({ endpoint: 'https://push.example.org/s/1', keys: { p256dh: 'p', auth: 'a' } }),
        unsubscribe: vi.fn(async () => {
          subscription = null;
          return true;
        }),
      };
      return subscription;
    }),
  };
  const requestPermission = vi.fn(async () => grant);
  const browser: PushBrowser = {
    support: () => support,
    permission: () => permission,
    requestPermission,
    registration: async () => ({ pushManager }) as unknown as ServiceWorkerRegistration,
    fetch: async (url, init) => {
      expect(new URL(url).pathname).toBe(SUBSCRIPTION_PATH);
      const headers = init.headers as Record<string, string>;
      calls.push({
        method: init.method ?? 'GET',
        auth: headers.Authorization,
        body: init.body ? JSON.parse(init.body as string) : undefined,
      });
      if (init.method === 'PUT') {
        if (putStatus !== 200) return new Response('{"error":"x"}', { status: putStatus });
        state.subscribed = true;
        return Response.json({ subscribed: true });
      }
      if (init.method === 'DELETE') {
        state.subscribed = false;
        return Response.json({ subscribed: false });
      }
      return Response.json(state.enabled ? { ...state, publicKey: KEY } : state);
    },
  };
  return { browser, calls, pushManager, requestPermission, hasSubscription: () => subscription !== null };
}

describe('phone alerts', () => {
  it('asks nothing on load, turns alerts on from the tap and off again', async () => {
    const fake = fakeBrowser();
    const user = userEvent.setup();
    render(<PhoneAlerts controller={controller} browser={fake.browser} />);
    await waitFor(() => expect(screen.getByTestId('alerts-status').textContent).toBe(TEXTS.off));
    expect(fake.requestPermission).not.toHaveBeenCalled();
    expect(fake.pushManager.subscribe).not.toHaveBeenCalled();

    await user.click(screen.getByRole('button', { name: 'Alert me on this phone' }));
    await waitFor(() => expect(screen.getByTestId('alerts-status').textContent).toBe(TEXTS.on));
    expect(fake.requestPermission).toHaveBeenCalledTimes(1);
    const put = fake.calls.find((c) => c.method === 'PUT');
    expect(put?.auth).toBe(`Bearer ${CREDENTIAL}`);
    expect(put?.body).toEqual({ endpoint: 'https://push.example.org/s/1', keys: { p256dh: 'p', auth: 'a' } });

    await user.click(screen.getByRole('button', { name: 'Turn off alerts' }));
    await waitFor(() => expect(screen.getByTestId('alerts-status').textContent).toBe(TEXTS.off));
    expect(fake.calls.at(-1)?.method).toBe('DELETE');
    expect(fake.hasSubscription()).toBe(false);
  });

  it('says what to do when the browser refuses, cannot, or the relay does not send alerts', async () => {
    const cases: { options: Parameters<typeof fakeBrowser>[0]; text: string; tap?: boolean }[] = [
      { options: { grant: 'denied' }, text: TEXTS.denied, tap: true },
      { options: { permission: 'denied' }, text: TEXTS.denied },
      { options: { support: 'unsupported' }, text: TEXTS.unsupported },
      { options: { support: 'ios-home-screen' }, text: TEXTS.ios },
      { options: { relay: { enabled: false, subscribed: false } }, text: TEXTS.relayOff },
    ];
    for (const { options, text, tap } of cases) {
      const fake = fakeBrowser(options);
      const { unmount } = render(<PhoneAlerts controller={controller} browser={fake.browser} />);
      if (tap) await userEvent.click(await screen.findByRole('button', { name: 'Alert me on this phone' }));
      await waitFor(() => expect(screen.getByTestId('alerts-status').textContent).toBe(text));
      expect(fake.pushManager.subscribe).not.toHaveBeenCalled();
      unmount();
    }
  });

  it('undoes the subscription when the relay refuses it', async () => {
    const fake = fakeBrowser({ putStatus: 400 });
    render(<PhoneAlerts controller={controller} browser={fake.browser} />);
    await userEvent.click(await screen.findByRole('button', { name: 'Alert me on this phone' }));
    await waitFor(() => expect(screen.getByTestId('alerts-problem').textContent).toBe(TEXTS.failed));
    expect(screen.getByTestId('alerts-status').textContent).toBe(TEXTS.off);
    expect(fake.hasSubscription()).toBe(false);
  });
});
