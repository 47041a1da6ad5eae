// Phone approvals with every real part: korvane-relay over TLS on loopback (a throw-away CA), the
// desktop window through WebKitWebDriver, the phone web app in headless Chromium through
// chromedriver, and the SDK's command line asking for a protected file. Pairing compares the two
// verification codes read from both screens; decisions made on the phone reach the agent.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { assertAccessible } from './axe.js';
import { CLI, WAIT, permit, until, withTimeout } from './common.js';
import { endProcess, invoke, startKorvane } from './harness.js';
import { focused, press, tabWalk } from './keyboard.js';
import {
  PHONE_DESKTOP_BIN,
  PHONE_DIST,
  RELAY_BIN,
  click,
  codeCredential,
  mailboxStatus,
  pairDevices,
  provisionGrant,
  startHoldingRelay,
  startPhoneWorld,
  textOf,
  trustedCaPath,
} from './relayHarness.js';

const EXPIRY_WAIT = 150000; // a request lives 120 s

/** Why the phone tests cannot run here, or false when they can. */
function missing() {
  if (!existsSync(RELAY_BIN)) return `korvane-relay is not built (${RELAY_BIN})`;
  if (!existsSync(path.join(PHONE_DIST, 'index.html'))) return `the phone app is not built (${PHONE_DIST})`;
  if (!existsSync(CLI)) return `the SDK's command line is not built (${CLI})`;
  if (!existsSync(PHONE_DESKTOP_BIN)) return `the desktop is not built (${PHONE_DESKTOP_BIN})`;
  if (!trustedCaPath())
    return 'the desktop build trusts no test CA (scripts/debug-build makes one; pass it as KORVANE_PHONE_BIN)';
  return false;
}

// Run by hand without a test build they are skipped, with the reason; `make test` requires them.
const cannotRun = missing();
const required = process.env.KORVANE_PHONE_E2E === 'required';

describe('phone approvals end to end', { skip: !required && cannotRun }, () => {
  let world;
  let desktop;
  let phone;
  let folder;
  let env;
  let pairingCode; // as the desktop showed it
  let hostile; // a relay in front of the real one that holds the phone's posts back
  const started = []; // every command line started, ended by PID afterwards

  before(async () => {
    if (cannotRun) throw new Error(`The phone tests cannot run: ${cannotRun}.`);
    world = await startPhoneWorld();
    ({ desktop, phone, folder, env } = world);
  });

  after(async () => {
    // Only those still running: the PID of one that ended may belong to someone else by now.
    for (const cli of started) if (cli.running()) await endProcess(cli.pid);
    await hostile?.stop();
    await world?.stop();
  });

  /** The one request the desktop shows pending for `resource`. */
  async function pendingFor(resource) {
    return until(async () => {
      const live = await invoke(desktop, 'get_live_snapshot');
      return live.requests.find((r) => r.attempt.resource === resource && r.state === 'pending');
    }, `the pending request for ${resource}`);
  }

  /** Waits until the phone shows the request for `resource`. */
  async function onPhone(resource) {
    await until(async () => (await textOf(phone, 'request-resource')) === resource, `${resource} on the phone`);
  }

  /**
   * Every screen of the phone app a user sees passes axe (any violation fails with its rule and
   * element), and Tab from the top of the page reaches each of its controls with visible focus.
   */
  async function auditPhone(where) {
    await assertAccessible(phone, `the phone app (${where})`);
    await phone.executeScript('document.activeElement?.blur();');
    const { missing, hidden } = await tabWalk(phone);
    assert.deepEqual(missing, [], `Tab never reached these controls of the phone app (${where})`);
    assert.deepEqual(hidden, [], `focus was not visible on these stops of the phone app (${where})`);
  }

  test('a code the phone cannot use, entered from the keyboard, shows an accessible error', async () => {
    await phone.get(`${world.relay.origin}/phone/`);
    const input = await until(
      async () => (await phone.findElements(By.css('[data-testid="pairing-code-input"]')))[0],
      'the phone app',
    );
    await until(
      async () => phone.findElement(By.css('[data-testid="start-pairing"]')).isEnabled(),
      'the phone app to load its state',
    );
    await input.sendKeys('12AB', Key.ENTER);
    await until(() => textOf(phone, 'pairing-alert'), 'the error for the short code');
    await auditPhone('a rejected code');
  });

  test('pairs from both sides after the two verification codes match', async () => {
    const paired = await pairDevices(world, async (step) => {
      if (step === 'confirmed') {
        await until(() => textOf(phone, 'phone-idle'), 'the phone to wait for requests');
        await auditPhone('paired, no request waiting');
      } else {
        await auditPhone(step === 'code' ? 'entering the pairing code' : 'comparing verification codes');
      }
    });
    assert.match(paired.code, /^([0-9A-F]{4} ){7}[0-9A-F]{4}$/);
    pairingCode = paired.code;
    assert.match(paired.phoneCode, /^([0-9A-F]{4} ){5}[0-9A-F]{4}$/);
    assert.equal(paired.desktopCode, paired.phoneCode);
    assert.equal(paired.waiting, 'Confirmed here — waiting for other device');
  });

  test('a protected read becomes pending, shows on the phone, and "Allow once" there lets the agent go', async () => {
    const resource = path.join(folder, 'taxes.pdf');
    const cli = permit(['read_file', resource, '--count', '1'], env);
    started.push(cli);
    await pendingFor(resource);
    await onPhone(resource);
    await click(phone, 'allow-once');
    const { code, stderr } = await withTimeout(cli.exited, WAIT, 'the command line did not exit');
    assert.equal(code, 0, stderr);
    await until(
      async () => /^Allowed once\./.test((await textOf(phone, 'decision-outcome')) ?? ''),
      'the receipt on the phone',
    );
  });

  test('once paired, the relay refuses the code-derived credential, and approvals go on across a reload', async () => {
    // Anyone who saw the pairing code could derive this credential; the phone has replaced it.
    const derived = codeCredential(pairingCode);
    // Asked once a second: until then each ask shares the phone's rate budget (and takes its mail).
    await until(
      async () => (await mailboxStatus(world, derived)) === 401,
      'the relay to refuse the code credential',
      WAIT,
      1000,
    );
    await phone.navigate().refresh();
    await until(() => textOf(phone, 'phone-idle'), 'the phone to come back paired');
    await allowedOnPhone('after-reload.txt');
    assert.equal(await mailboxStatus(world, derived), 401);
  });

  test('a pending request and its receipt are accessible, and the keyboard decides', async () => {
    const resource = path.join(folder, 'notes.txt');
    const cli = permit(['read_file', resource, '--count', '1'], env);
    started.push(cli);
    await pendingFor(resource);
    await onPhone(resource);
    await auditPhone('a pending request');
    // From the top of the page, Tab to "Allow once" and press Enter.
    await phone.executeScript('document.activeElement?.blur();');
    for (let i = 0; i < 10 && (await focused(phone)).testId !== 'allow-once'; i++) await press(phone, Key.TAB);
    assert.equal((await focused(phone)).testId, 'allow-once');
    await press(phone, Key.ENTER);
    const { code, stderr } = await withTimeout(cli.exited, WAIT, 'the command line did not exit');
    assert.equal(code, 0, stderr);
    await until(() => textOf(phone, 'decision-outcome'), 'the receipt on the phone');
    await until(() => textOf(phone, 'phone-idle'), 'the request to leave the phone');
    // The buttons are gone: the focus is on the receipt, not lost to the page.
    assert.equal((await focused(phone)).testId, 'decision-outcome');
    await auditPhone('after a decision');
  });

  test('the disconnected state is accessible and clears when the phone is back online', async () => {
    const offline = { offline: true, latency: 0, download_throughput: 0, upload_throughput: 0 };
    await phone.setNetworkConditions(offline);
    try {
      await until(() => textOf(phone, 'phone-disconnected'), 'the disconnected state', WAIT);
      await auditPhone('computer disconnected');
    } finally {
      await phone.setNetworkConditions({ offline: false, latency: 0, download_throughput: -1, upload_throughput: -1 });
    }
    await until(
      async () =>
        (await phone.findElements(By.css('[data-testid="phone-idle"], [data-testid="phone-request"]'))).length === 1,
      'the phone to reconnect',
      WAIT,
    );
  });

  test('"Block" on the phone makes the next request fail', async () => {
    const resource = path.join(folder, 'payroll.csv');
    const cli = permit(['read_file', resource, '--count', '1'], env);
    started.push(cli);
    await pendingFor(resource);
    await onPhone(resource);
    await click(phone, 'block');
    const { code, stderr } = await withTimeout(cli.exited, WAIT, 'the command line did not exit');
    assert.equal(code, 1, stderr);
  });

  test('the remote test ends allowed once after the phone allows it', async () => {
    await click(desktop, 'remote-test-start');
    await until(
      async () => (await textOf(desktop, 'remote-test-status')) === 'Waiting for your phone decision.',
      'the test to wait',
    );
    await until(
      async () => /\.env$/.test((await textOf(phone, 'request-resource')) ?? ''),
      'the test request on the phone',
    );
    await click(phone, 'allow-once');
    await until(
      async () => (await textOf(desktop, 'remote-test-status')) === 'Allowed once — synthetic test file read.',
      'the test to end allowed',
    );
  });

  test('a request nobody answers expires on both screens', { timeout: EXPIRY_WAIT + WAIT }, async () => {
    const resource = path.join(folder, 'passport.png');
    const cli = permit(['read_file', resource, '--count', '1'], env);
    started.push(cli);
    const request = await pendingFor(resource);
    await onPhone(resource);
    const { code } = await withTimeout(cli.exited, EXPIRY_WAIT, 'the command line did not end at expiry');
    assert.equal(code, 1);
    await until(async () => {
      const live = await invoke(desktop, 'get_live_snapshot');
      return live.requests.find((r) => r.id === request.id)?.state === 'expired';
    }, 'the expiry on the desktop');
    await click(desktop, 'nav-ai-permissions');
    await until(
      async () =>
        (await desktop.findElements(By.css(`article[data-request-id="${request.id}"][data-state="expired"]`)))
          .length === 1,
      'the expired card on the desktop',
    );
    await click(desktop, 'nav-your-phone');
    await until(async () => (await textOf(phone, 'request-resource')) !== resource, 'the request to leave the phone');
  });

  test('"Unpair device" withdraws an approval the agent has not used yet', async () => {
    // Asked over the broker's API directly, so nothing consumes the approval.
    const resource = path.join(folder, 'contract.docx');
    const answer = await fetch(`${env.KORVANE_ENDPOINT}/v1/requests`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${env.KORVANE_TOKEN}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ requestId: crypto.randomUUID(), kind: 'read_file', resource, fileCount: 1 }),
    });
    assert.ok(answer.ok, `submit answered ${answer.status}`);
    const request = await pendingFor(resource);
    await onPhone(resource);
    await click(phone, 'allow-once');
    await until(async () => {
      const live = await invoke(desktop, 'get_live_snapshot');
      return live.requests.find((r) => r.id === request.id)?.state === 'ready';
    }, 'the approval on the desktop');
    await click(desktop, 'forget-pairing');
    await until(() => textOf(desktop, 'start-pairing'), 'the desktop to be unpaired');
    const live = await invoke(desktop, 'get_live_snapshot');
    assert.equal(live.requests.find((r) => r.id === request.id)?.state, 'expired');
  });

  /** The SDK's command line asks for `name`; the phone allows it once and the agent goes ahead. */
  async function allowedOnPhone(name) {
    const resource = path.join(folder, name);
    const cli = permit(['read_file', resource, '--count', '1'], env);
    started.push(cli);
    await pendingFor(resource);
    await onPhone(resource);
    await click(phone, 'allow-once');
    const { code, stderr } = await withTimeout(cli.exited, WAIT, 'the command line did not exit');
    assert.equal(code, 0, stderr);
  }

  test('after unpairing, a fresh grant pairs the phone again and its approvals apply', async () => {
    // The phone forgets its side too; the user then drops a freshly provisioned grant in place.
    await click(phone, 'forget-pairing');
    await until(() => textOf(phone, 'start-pairing'), 'the phone to be unpaired');
    provisionGrant(world.relay, world.app.dataHome);
    const paired = await pairDevices(world);
    assert.equal(paired.desktopCode, paired.phoneCode);
    await allowedOnPhone('lease.pdf');
  });

  test('a desktop restart keeps the pairing: the next request reaches the phone and its approval applies', async () => {
    const { dataHome } = world.app;
    await world.app.stop();
    world.app = await startKorvane({ dataHome, bin: PHONE_DESKTOP_BIN });
    world.desktop = desktop = world.app.driver;
    // Services start off after a restart; the enrolled integration's token still holds.
    await invoke(desktop, 'set_integration_service', { enabled: true });
    const live = await invoke(desktop, 'get_live_snapshot');
    env.KORVANE_ENDPOINT = live.broker.address;
    await allowedOnPhone('after-restart.txt');
  });

  test('"Allow once" held back by the relay and released after "Block" was dropped is never applied', async () => {
    // The phone now reaches the relay only through a hostile one, on an origin of its own where it
    // pairs afresh.
    hostile = await startHoldingRelay(world);
    await click(desktop, 'nav-your-phone');
    await click(desktop, 'forget-pairing');
    await until(() => textOf(desktop, 'start-pairing'), 'the desktop to be unpaired');
    provisionGrant(world.relay, world.app.dataHome);
    const paired = await pairDevices({ desktop, phone, relay: hostile });
    assert.equal(paired.desktopCode, paired.phoneCode);

    const resource = path.join(folder, 'held-back.txt');
    const cli = permit(['read_file', resource, '--count', '1'], env);
    started.push(cli);
    const request = await pendingFor(resource);
    await onPhone(resource);
    hostile.holding = true;
    await click(phone, 'allow-once');
    // Confirmed by the relay but held back: with no receipt the phone writes it off and offers the
    // request again; the user taps "Block", which the relay holds too.
    await until(
      async () => (await textOf(phone, 'decision-outcome')) === 'Decision unconfirmed. Check the computer.',
      'the phone to write the decision off',
      WAIT * 2,
    );
    await click(phone, 'block');
    await until(() => hostile.held.length === 2, 'the relay to hold "Block" as well');
    // The relay drops "Block" and releases "Allow once" alone, which the desktop must not apply.
    assert.equal(await hostile.release(0), 202);
    // Once the phone has written "Block" off too, the user taps it again and it goes through. The
    // desktop reads its mailbox in order, so by then it has had the late "Allow once".
    await click(phone, 'block');
    const { code, stderr } = await withTimeout(cli.exited, WAIT * 2, 'the command line did not exit');
    assert.equal(code, 1, stderr);
    const live = await invoke(desktop, 'get_live_snapshot');
    assert.equal(live.requests.find((r) => r.id === request.id)?.state, 'denied');
  });
});
