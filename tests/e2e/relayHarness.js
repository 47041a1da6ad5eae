// The phone side of the end-to-end tests: a throw-away certificate authority and server
// certificate for 127.0.0.1, the real korvane-relay serving over TLS on loopback with the phone
// web app under /phone/, provisioning of a pairing grant, and the phone web app in Debian's
// headless Chromium through chromedriver. Every process started here is ended by its PID.
import { execFileSync, spawn } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Builder, By, error as webdriverError } from 'selenium-webdriver';
import chrome from 'selenium-webdriver/chrome.js';
import { KORVANE_BIN, endProcess, invoke, removeDir, startKorvane, tempDataHome } from './harness.js';

export const RELAY_BIN = process.env.KORVANE_RELAY_BIN ?? path.resolve('../../build/relay/korvane-relay');
export const PHONE_DIST = process.env.KORVANE_PHONE_DIST ?? path.resolve('../../phone/dist');
/**
 * The desktop the phone pairs with: a build that trusts the tests' throw-away CA (scripts/debug-build
 * makes one), which the everyday build in KORVANE_BIN does not.
 */
export const PHONE_DESKTOP_BIN = process.env.KORVANE_PHONE_BIN ?? KORVANE_BIN;

/**
 * Where the desktop build looks for the one extra CA it trusts for the relay (its
 * KORVANE_RELAY_CA_FILE setting), or null when it trusts none. The tests write their throw-away CA
 * there. From the environment, else from the CMake cache of the build that made PHONE_DESKTOP_BIN.
 */
export function trustedCaPath() {
  if (process.env.KORVANE_RELAY_CA_FILE) return process.env.KORVANE_RELAY_CA_FILE;
  try {
    const cache = readFileSync(path.resolve(path.dirname(PHONE_DESKTOP_BIN), '../../CMakeCache.txt'), 'utf8');
    return /^KORVANE_RELAY_CA_FILE:FILEPATH=(.+)$/m.exec(cache)?.[1]?.trim() || null;
  } catch {
    return null;
  }
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/**
 * A certificate authority made for this run only, and a server certificate for 127.0.0.1 that it
 * signed. Returns the file paths and the server key's SPKI hash (what Chromium is told to trust).
 */
export function makeCertificates(dir) {
  const file = (name) => path.join(dir, name);
  const openssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  openssl(
    'req',
    '-x509',
    '-newkey',
    'ec',
    '-pkeyopt',
    'ec_paramgen_curve:P-256',
    '-nodes',
    '-days',
    '1',
    '-subj',
    '/CN=Korvane test CA',
    '-keyout',
    file('ca.key'),
    '-out',
    file('ca.pem'),
  );
  openssl(
    'req',
    '-newkey',
    'ec',
    '-pkeyopt',
    'ec_paramgen_curve:P-256',
    '-nodes',
    '-subj',
    '/CN=127.0.0.1',
    '-keyout',
    file('relay.key'),
    '-out',
    file('relay.csr'),
  );
  writeFileSync(file('relay.ext'), 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n');
  openssl(
    'x509',
    '-req',
    '-in',
    file('relay.csr'),
    '-CA',
    file('ca.pem'),
    '-CAkey',
    file('ca.key'),
    '-CAcreateserial',
    '-days',
    '1',
    '-extfile',
    file('relay.ext'),
    '-out',
    file('relay.pem'),
  );
  const cert = new X509Certificate(readFileSync(file('relay.pem')));
  const spki = createHash('sha256')
    .update(cert.publicKey.export({ type: 'spki', format: 'der' }))
    .digest('base64');
  return { ca: file('ca.pem'), cert: file('relay.pem'), key: file('relay.key'), spki };
}

/** Starts korvane-relay on a free loopback port; resolves once it listens. */
export async function startRelay(dir, certs) {
  const port = await freePort();
  const origin = `https://127.0.0.1:${port}`;
  const db = path.join(dir, 'relay.db');
  const child = spawn(
    RELAY_BIN,
    [
      'serve',
      '--listen',
      `127.0.0.1:${port}`,
      '--cert',
      certs.cert,
      '--key',
      certs.key,
      '--db',
      db,
      '--origin',
      origin,
      '--phone-dir',
      PHONE_DIST,
    ],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  );
  let out = '';
  child.stdout.on('data', (chunk) => (out += chunk));
  child.stderr.on('data', (chunk) => (out += chunk));
  const deadline = Date.now() + 15000;
  while (!/listening on/.test(out)) {
    if (child.exitCode !== null) throw new Error(`korvane-relay exited: ${out}`);
    if (Date.now() > deadline) {
      await endProcess(child.pid);
      throw new Error(`korvane-relay did not start: ${out}`);
    }
    await sleep(50);
  }
  return {
    origin,
    db,
    log: () => out,
    running: () => child.exitCode === null && child.signalCode === null,
    stop: () => (child.exitCode === null ? endProcess(child.pid) : undefined),
  };
}

/** Provisions a pair on the relay and writes its grant where the desktop imports it. */
export function provisionGrant(relay, dataHome) {
  const dir = path.join(dataHome, 'com.korvane.desktop');
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const grant = path.join(dir, 'relay-grant.json');
  const printed = execFileSync(
    RELAY_BIN,
    ['provision', '--db', relay.db, '--origin', relay.origin, '--grant-out', grant],
    {
      encoding: 'utf8',
    },
  );
  const pair = /pair ([0-9a-f-]{36})/.exec(printed)?.[1];
  return { grant, pair, text: readFileSync(grant, 'utf8') };
}

/**
 * The phone: headless Chromium at a phone's size, trusting exactly the relay's key and nothing
 * else that is not in the system store.
 */
export async function startPhone(certs) {
  const options = new chrome.Options().setChromeBinaryPath('/usr/bin/chromium').addArguments(
    '--headless=new',
    '--window-size=390,844',
    `--ignore-certificate-errors-spki-list=${certs.spki}`,
    '--no-first-run',
    '--disable-background-networking',
    // The phone's notifications stay in the browser's own store, where the page reads them, and
    // never reach the desktop's notification daemon that the desktop's tests watch.
    '--disable-features=NativeNotifications',
    // Chromium's own sandbox needs user namespaces a test container may not grant.
    ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []),
  );
  const service = new chrome.ServiceBuilder('/usr/bin/chromedriver').setHostname('127.0.0.1');
  const driver = await new Builder().forBrowser('chrome').setChromeOptions(options).setChromeService(service).build();
  await driver.manage().setTimeouts({ script: 10000, implicit: 0 });
  return driver;
}

const transient = (e) =>
  e instanceof webdriverError.StaleElementReferenceError ||
  e instanceof webdriverError.NoSuchElementError ||
  e instanceof webdriverError.ElementClickInterceptedError ||
  e instanceof webdriverError.ElementNotInteractableError;

/** Polls `probe` (ignoring elements replaced by a re-render) until it returns a truthy value. */
export async function until(probe, what, ms = 30000, every = 100) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (e) {
      if (!transient(e)) throw e;
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`Timed out waiting for ${what}${last ? ` (${last.message})` : ''}`);
    await sleep(every);
  }
}

/** The visible text of the element with this test id, or null while there is none. */
export async function textOf(driver, testId) {
  const found = await driver.findElements(By.css(`[data-testid="${testId}"]`));
  return found.length ? (await found[0].getText()).trim() : null;
}

/** Clicks the element with this test id once it exists and is enabled. */
export async function click(driver, testId) {
  await until(async () => {
    const [button] = await driver.findElements(By.css(`[data-testid="${testId}"]`));
    if (!button || !(await button.isEnabled())) return false;
    await button.click();
    return true;
  }, `a click on ${testId}`);
}

/**
 * Everything real at once: the relay with a fresh grant, the desktop window (trusting the
 * throw-away CA), the phone in Chromium, a protected folder and an enrolled integration whose
 * endpoint and token `env` carries for the SDK's command line.
 */
export async function startPhoneWorld() {
  const work = mkdtempSync(path.join(os.tmpdir(), 'korvane-phone-e2e-'));
  const folder = mkdtempSync(path.join(os.tmpdir(), 'korvane-phone-protected-'));
  const world = { work, folder };
  world.stop = async () => {
    await world.phone?.quit().catch(() => undefined);
    await world.app?.stop();
    await world.relay?.stop();
    if (world.app) removeDir(world.app.dataHome);
    // The CA's key goes with `work`; without its certificate the test build trusts no extra CA.
    if (world.trusted) rmSync(world.trusted, { force: true });
    removeDir(work);
    removeDir(folder);
  };
  try {
    world.certs = makeCertificates(work);
    const trusted = trustedCaPath();
    if (!trusted)
      throw new Error('The desktop build trusts no test CA: configure it with -DKORVANE_RELAY_CA_FILE=PATH.');
    copyFileSync(world.certs.ca, trusted);
    world.trusted = trusted;
    world.relay = await startRelay(work, world.certs);
    const dataHome = tempDataHome();
    provisionGrant(world.relay, dataHome);
    world.app = await startKorvane({ dataHome, bin: PHONE_DESKTOP_BIN });
    world.desktop = world.app.driver;
    world.phone = await startPhone(world.certs);
    const { desktop } = world;
    await invoke(desktop, 'save_settings', {
      settings: {
        protectedFolders: [folder],
        trustedApplications: [],
        blockedApplications: [],
        protectionLevel: 'balanced',
      },
    });
    await invoke(desktop, 'set_integration_service', { enabled: true });
    const enrollment = await invoke(desktop, 'enroll_integration', { name: 'Phone test agent' });
    const live = await invoke(desktop, 'get_live_snapshot');
    world.env = { KORVANE_ENDPOINT: live.broker.address, KORVANE_TOKEN: enrollment.token, XDG_CONFIG_HOME: folder };
    return world;
  } catch (error) {
    await world.stop();
    throw error;
  }
}

/**
 * Pairs the two devices through their screens: start on the desktop, type its code on the phone,
 * pick the phone's verification code among the desktop's three, confirm on the phone. Returns the two codes as shown. `atStep` is
 * awaited with the phone showing each screen on the way: "code", "verification", "confirmed".
 */
export async function pairDevices({ desktop, phone, relay }, atStep = async () => {}) {
  await click(desktop, 'nav-your-phone');
  await click(desktop, 'start-pairing');
  const code = await until(() => textOf(desktop, 'pairing-code'), 'the pairing code on the desktop');
  await phone.get(`${relay.origin}/phone/`);
  await until(
    async () => (await phone.findElements(By.css('[data-testid="pairing-code-input"]'))).length === 1,
    'the phone app',
  );
  await atStep('code');
  // Typed the way a person might: lower case, hyphens between the groups.
  await phone
    .findElement(By.css('[data-testid="pairing-code-input"]'))
    .sendKeys(code.toLowerCase().replaceAll(' ', '-'));
  await click(phone, 'start-pairing');
  const phoneCode = await until(() => textOf(phone, 'verification-code'), 'the verification code on the phone');
  // The desktop offers three codes; its user picks the one the phone shows.
  const candidates = await until(async () => {
    const found = await desktop.findElements(By.css('[data-testid="verification-candidate"]'));
    return found.length === 3 ? found : null;
  }, 'the verification codes on the desktop');
  const texts = await Promise.all(candidates.map((c) => c.getText()));
  const match = texts.indexOf(phoneCode);
  if (match < 0) return { code, phoneCode, desktopCode: null, candidates: texts };
  await atStep('verification');
  await candidates[match].click();
  const desktopCode = await until(() => textOf(desktop, 'verification-code'), 'the verification code on the desktop');
  const waiting = await until(async () => {
    const label = await textOf(desktop, 'confirm-pairing');
    return label?.startsWith('Confirmed here') ? label : null;
  }, 'the desktop to wait for the phone');
  await click(phone, 'confirm-pairing');
  await until(() => textOf(desktop, 'pairing-saved'), 'the desktop to save the pairing');
  await until(() => textOf(phone, 'pairing-saved'), 'the phone to save the pairing');
  await atStep('confirmed');
  return { code, phoneCode, desktopCode, waiting };
}
