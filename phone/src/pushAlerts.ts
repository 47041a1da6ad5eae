// Alerts on the phone through Web Push: what this browser supports, and turning alerts on (the
// browser's permission, a push subscription with the relay's key, registered with the relay under
// the phone's relay credential) and off. The browser's Push API and the relay are reached only
// through `PushBrowser`, so tests replace that boundary and nothing else.
import { relayFetch, relayHeaders, type Fetch } from './phoneHost';

export const SUBSCRIPTION_PATH = '/functions/v1/approval-push-subscription';

export type PushSupport = 'supported' | 'ios-home-screen' | 'unsupported';

export interface RelayPushState {
  enabled: boolean;
  subscribed: boolean;
  publicKey?: string;
}

export interface PushBrowser {
  support(): PushSupport;
  requestPermission(): Promise<NotificationPermission>;
  permission(): NotificationPermission;
  registration(): Promise<ServiceWorkerRegistration>;
  fetch: Fetch;
}

export class AlertsProblem extends Error {}

export const TEXTS = {
  on: 'Alerts are on for this phone.',
  off: 'Alerts are off: requests show only while this page is open.',
  denied: "Notifications are blocked for this site. Allow them in the browser's site settings, then try again.",
  unsupported: 'This browser cannot show alerts from KORVANE. Keep this page open to see requests.',
  ios: 'On iPhone and iPad, add KORVANE to the Home Screen first (Share, then Add to Home Screen) and open it from there to turn on alerts.',
  relayOff: 'This relay does not send alerts. Keep this page open to see requests.',
  failed: 'Alerts could not be changed. Check the connection and try again.',
} as const;

export function browserPush(): PushBrowser {
  return {
    support() {
      const standalone =
        window.matchMedia?.('(display-mode: standalone)').matches ||
        (navigator as Navigator & { standalone?: boolean }).standalone === true;
      const ios =
        /iPhone|iPad|iPod/.test(navigator.userAgent) ||
        (navigator.userAgent.includes('Macintosh') && navigator.maxTouchPoints > 1);
      const api = 'serviceWorker' in navigator && 'PushManager' in window && 'Notification' in window;
      if (ios && !standalone) return 'ios-home-screen';
      return api && window.isSecureContext ? 'supported' : 'unsupported';
    },
    requestPermission: () => Notification.requestPermission(),
    permission: () => Notification.permission,
    registration: () => navigator.serviceWorker.ready,
    fetch: (input, init) => fetch(input, init),
  };
}

function decodeKey(text: string): Uint8Array<ArrayBuffer> {
  const base64 = text.replace(/-/g, '+').replace(/_/g, '/');
  const binary = atob(base64 + '='.repeat((4 - (base64.length % 4)) % 4));
  const out = new Uint8Array(new ArrayBuffer(binary.length));
  for (let i = 0; i < binary.length; i += 1) out[i] = binary.charCodeAt(i);
  return out;
}

async function call(browser: PushBrowser, credential: string, method: string, body?: string): Promise<unknown> {
  const response = await relayFetch(
    new URL(SUBSCRIPTION_PATH, window.location.origin).href,
    { method, headers: relayHeaders(credential, body ? 'application/json' : undefined), body },
    browser.fetch,
  );
  if (response?.status !== 200) throw new AlertsProblem(TEXTS.failed);
  try {
    return (await response.json()) as unknown;
  } catch {
    throw new AlertsProblem(TEXTS.failed);
  }
}

/** What the relay holds for this phone, and whether this browser still has its subscription. */
export async function alertsState(browser: PushBrowser, credential: string): Promise<RelayPushState> {
  const reply = (await call(browser, credential, 'GET')) as Partial<RelayPushState>;
  if (typeof reply?.enabled !== 'boolean') throw new AlertsProblem(TEXTS.failed);
  if (!reply.enabled) return { enabled: false, subscribed: false };
  if (typeof reply.publicKey !== 'string') throw new AlertsProblem(TEXTS.failed);
  const local = await (await browser.registration()).pushManager.getSubscription();
  return { enabled: true, publicKey: reply.publicKey, subscribed: reply.subscribed === true && local !== null };
}

/** Asks the browser's permission (only ever from a tap), subscribes and registers with the relay. */
export async function turnOn(browser: PushBrowser, credential: string, publicKey: string): Promise<void> {
  const permission = await browser.requestPermission();
  if (permission !== 'granted') throw new AlertsProblem(TEXTS.denied);
  const manager = (await browser.registration()).pushManager;
  let subscription = await manager.getSubscription();
  try {
    subscription ??= await manager.subscribe({ userVisibleOnly: true, applicationServerKey: decodeKey(publicKey) });
  } catch {
    throw new AlertsProblem(TEXTS.failed);
  }
  try {
    await call(browser, credential, 'PUT', JSON.stringify(subscription.toJSON()));
  } catch (failure) {
    await subscription.unsubscribe().catch(() => false);
    throw failure;
  }
}

/** Ends the subscription here and at the relay. */
export async function turnOff(browser: PushBrowser, credential: string): Promise<void> {
  const subscription = await (await browser.registration()).pushManager.getSubscription();
  await subscription?.unsubscribe().catch(() => false);
  await call(browser, credential, 'DELETE');
}
