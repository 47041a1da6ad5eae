// The phone app's service worker in Debian's headless Chromium, served by the real relay over TLS:
// a push delivered through the DevTools protocol shows exactly one notification with the fixed
// text and nothing of any request, and a second push replaces it under the same tag.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { until } from './common.js';
import { PHONE_DIST, RELAY_BIN, makeCertificates, startPhone, startRelay } from './relayHarness.js';
import { removeDir } from './harness.js';

const TEXT = 'A permission request is waiting for your decision.';

function missing() {
  if (!existsSync(RELAY_BIN)) return `korvane-relay is not built (${RELAY_BIN})`;
  if (!existsSync(path.join(PHONE_DIST, 'sw.js'))) return `the phone app is not built (${PHONE_DIST})`;
  if (!existsSync('/usr/bin/chromium') || !existsSync('/usr/bin/chromedriver')) return 'chromium is not installed';
  return false;
}
const cannotRun = missing();
const required = process.env.KORVANE_PHONE_E2E === 'required';

describe('phone alerts in the service worker', { skip: !required && cannotRun }, () => {
  let dir;
  let relay;
  let phone;
  let cdp;

  before(async () => {
    if (cannotRun) throw new Error(`The phone push test cannot run: ${cannotRun}.`);
    dir = mkdtempSync(path.join(os.tmpdir(), 'korvane-phone-push-'));
    const certs = makeCertificates(dir);
    relay = await startRelay(dir, certs);
    phone = await startPhone(certs);
    cdp = await phone.createCDPConnection('page');
  });

  after(async () => {
    await phone?.quit().catch(() => undefined);
    await relay?.stop();
    if (dir) removeDir(dir);
  });

  /** The service worker's notifications, as the page sees them. */
  const notifications = () =>
    phone.executeAsyncScript(`const done = arguments[arguments.length - 1];
      navigator.serviceWorker.ready
        .then((r) => r.getNotifications())
        .then((list) => done(list.map((n) => ({ title: n.title, body: n.body, tag: n.tag, data: n.data }))))
        .catch((e) => done({ error: String(e) }));`);

  test('a push shows one fixed notification, and the next replaces it', async () => {
    const origin = relay.origin;
    // Registration ids arrive as DevTools events once the ServiceWorker domain is on.
    const registrations = new Map();
    phone._cdpWsConnection.on('message', (data) => {
      const message = JSON.parse(data.toString());
      if (message.method === 'ServiceWorker.workerRegistrationUpdated') {
        for (const r of message.params.registrations) if (!r.isDeleted) registrations.set(r.scopeURL, r.registrationId);
      }
    });
    await cdp.send('ServiceWorker.enable', {});
    await phone.get(`${origin}/phone/`);
    const scope = `${origin}/phone/`;
    await until(async () => registrations.get(scope), 'the service worker registered');
    // A push reaches only an active worker: the browser drops one sent while the worker still
    // installs (it caches the app shell first, slow on a busy machine), so wait until it is active.
    await until(
      () =>
        phone.executeAsyncScript(`const done = arguments[arguments.length - 1];
          navigator.serviceWorker.getRegistration().then((r) => done(r?.active?.state === 'activated'), () => done(false));`),
      'the service worker active',
    );
    // Only the browser's permission store grants it: the page never asks on load.
    assert.equal(await phone.executeScript('return Notification.permission'), 'default');
    const granted = await cdp.send('Browser.grantPermissions', { permissions: ['notifications'], origin });
    assert.equal(granted.error, undefined, JSON.stringify(granted.error));

    const deliver = async (data) => {
      const reply = await cdp.send('ServiceWorker.deliverPushMessage', {
        origin,
        registrationId: registrations.get(scope),
        data,
      });
      assert.equal(reply.error, undefined, JSON.stringify(reply.error));
    };
    // Whatever a push holds, the notification says only the fixed text. DevTools hands a push over
    // without waiting for the worker, and a busy machine now and then loses one before the worker
    // runs; a push service sends again, and so does this test, at most a few times.
    const shown = async () => {
      const list = await notifications();
      return Array.isArray(list) && list.length > 0 ? list : null;
    };
    let first = null;
    for (let attempt = 0; !first && attempt < 5; attempt++) {
      await deliver(JSON.stringify({ type: 'request', agent: 'secret-agent', resource: '/home/u/.ssh/id_ed25519' }));
      first = await until(shown, 'the first notification', 6000).catch(() => null);
    }
    assert.ok(first, 'a push showed a notification');
    assert.equal(first.length, 1);
    assert.equal(first[0].body, TEXT);
    assert.equal(first[0].tag, 'korvane-request');
    assert.ok(!JSON.stringify(first).includes('secret-agent'));
    assert.ok(!JSON.stringify(first).includes('id_ed25519'));

    await deliver(JSON.stringify({ type: 'request' }));
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const second = await notifications();
    assert.equal(second.length, 1, 'the second replaced the first');
    assert.equal(second[0].body, TEXT);
  });
});
