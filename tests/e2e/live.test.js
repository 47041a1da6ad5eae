// The three live pages in the real window with the real broker and monitor: the permission
// service switched on and an integration enrolled from the AI permissions page, requests from the
// SDK's command line allowed once and blocked from their cards, a file change in a protected
// folder observed on the Live activity page, and Home's missions and counts following along.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { By, error as webdriverError } from 'selenium-webdriver';
import { endProcess, invoke, removeDir, startKorvane } from './harness.js';

const CLI = fileURLToPath(new URL('../../sdk/node/dist/src/cli.js', import.meta.url));
const WAIT = 30000; // generous: the machine running this may be busy

/** Runs the SDK's command line; resolves its exit once it ends. */
function permit(args, env) {
  const child = spawn(process.execPath, [CLI, ...args], {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const exited = new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('exit', (code, signal) => resolve({ code, signal, stderr }));
  });
  return { pid: child.pid, exited, running: () => child.exitCode === null && child.signalCode === null };
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what} within ${ms} ms`)), ms);
    }),
  ]);
}

const transient = (e) =>
  e instanceof webdriverError.StaleElementReferenceError ||
  e instanceof webdriverError.NoSuchElementError ||
  e instanceof webdriverError.ElementClickInterceptedError ||
  e instanceof webdriverError.ElementNotInteractableError;

describe('live pages with the real broker and monitor', () => {
  let app;
  let driver;
  let folder;
  let env; // KORVANE_ENDPOINT and KORVANE_TOKEN for the command line, once enrolled
  const started = []; // every command line started, ended by PID afterwards

  before(async () => {
    folder = mkdtempSync(path.join(os.tmpdir(), 'korvane-live-protected-'));
    app = await startKorvane();
    driver = app.driver;
    // The temporary folder is the one protected folder: requests inside it wait for the user and
    // the monitor watches it.
    await invoke(driver, 'save_settings', {
      settings: {
        protectedFolders: [folder],
        trustedApplications: [],
        blockedApplications: [],
        protectionLevel: 'balanced',
      },
    });
  });

  after(async () => {
    // Only those still running: the PID of one that ended may belong to someone else by now.
    for (const cli of started) if (cli.running()) await endProcess(cli.pid);
    await app?.stop();
    if (app) removeDir(app.dataHome);
    if (folder) removeDir(folder);
  });

  /** Polls `probe` (ignoring elements replaced by a re-render) until it returns a truthy value. */
  async function until(probe, what, ms = WAIT) {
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
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }

  const textOf = async (css) => {
    const found = await driver.findElements(By.css(css));
    return found.length ? (await found[0].getText()).trim() : null;
  };

  async function open(slug, title) {
    await driver.findElement(By.css(`[data-testid="nav-${slug}"]`)).click();
    await until(async () => (await textOf('[data-testid="page-title"]')) === title, `the page "${title}"`);
  }

  /**
   * Clicks the button `find` returns once it is enabled, until `done` holds. Buttons are disabled
   * while each refresh runs, and a click that lands in that moment does nothing, so the click is
   * repeated, but only while `stillToDo` says the action has not happened yet.
   */
  async function clickUntil(find, done, what, stillToDo = async () => true) {
    const deadline = Date.now() + WAIT * 2;
    while (Date.now() < deadline) {
      try {
        const button = await find();
        if (button && (await button.isEnabled()) && (await stillToDo())) {
          await driver.executeScript('arguments[0].scrollIntoView({ block: "center" })', button);
          await button.click();
        }
      } catch (e) {
        if (!transient(e)) throw e;
      }
      try {
        await until(done, what, 5000);
        return;
      } catch {
        // not yet: try again
      }
    }
    throw new Error(`Timed out waiting for ${what}`);
  }

  const byTestId = (id) => async () => (await driver.findElements(By.css(`[data-testid="${id}"]`)))[0];

  async function card(title) {
    return textOf(`[data-testid="home-card"][aria-label="${title}"] .stat-value`);
  }

  /** The card of one request on the AI permissions page, found by the id the broker gave it. */
  const requestCard = (id) => `article[data-testid="permission-request"][data-request-id="${id}"]`;

  /** Starts the command line for one action and waits until the page shows it pending. */
  async function submitPending(kind, resource, count) {
    const cli = permit([kind, resource, '--count', String(count)], env);
    started.push(cli);
    const request = await until(async () => {
      const live = await invoke(driver, 'get_live_snapshot');
      return live.requests.find((r) => r.attempt.resource === resource);
    }, `the request for ${resource} in the snapshot`);
    assert.equal(request.state, 'pending', `${kind} ${resource} should wait for the user`);
    await until(
      async () => (await driver.findElements(By.css(`${requestCard(request.id)}[data-state="pending"]`))).length === 1,
      `the pending card for ${resource}`,
    );
    return { cli, request };
  }

  /**
   * The command line's endpoint and token. The enrolment test makes them through the page; a test
   * that needs them when that test did not get there makes its own through the same bridge, so
   * one failure does not cascade.
   */
  async function enrolled() {
    if (env) return env;
    let live = await invoke(driver, 'get_live_snapshot');
    if (!live.broker.running) {
      await invoke(driver, 'set_integration_service', { enabled: true });
      live = await until(async () => {
        const next = await invoke(driver, 'get_live_snapshot');
        return next.broker.address ? next : null;
      }, 'the permission service to run');
    }
    const enrollment = await invoke(driver, 'enroll_integration', { name: 'E2E coding agent' });
    env = { KORVANE_ENDPOINT: live.broker.address, KORVANE_TOKEN: enrollment.token, XDG_CONFIG_HOME: folder };
    return env;
  }

  /** Switches monitoring on through the bridge unless it already runs. */
  async function monitoring() {
    if ((await invoke(driver, 'get_live_snapshot')).monitor.running) return;
    await invoke(driver, 'set_monitoring', { enabled: true });
    await until(async () => (await invoke(driver, 'get_live_snapshot')).monitor.running, 'monitoring to run');
  }

  async function decide(id, label, state) {
    await clickUntil(
      async () =>
        (
          await driver.findElements(
            By.xpath(`//article[@data-request-id="${id}"]//button[normalize-space()="${label}"]`),
          )
        )[0],
      async () => (await driver.findElements(By.css(`${requestCard(id)}[data-state="${state}"]`))).length === 1,
      `the request to become ${state} after "${label}"`,
      async () => (await driver.findElements(By.css(`${requestCard(id)}[data-state="pending"]`))).length === 1,
    );
  }

  test('Home on a first launch: services off, no mission done', async () => {
    await until(async () => (await textOf('[data-testid="missions-done"]')) === '0', 'no missions done');
    assert.match(await card('Native monitoring'), /^Off$/i);
    assert.match(await card('Permission service'), /^Off$/i);
    assert.equal(await card('Awaiting your decision'), '0');
    assert.equal(await card('Enrolled integrations'), '0');
    const missions = await driver.findElements(By.css('[data-testid="mission"]'));
    assert.equal(missions.length, 4);
    for (const mission of missions) assert.match(await mission.getText(), /TO DO/i);
  });

  test('the permission service starts from its page and an enrolment shows its token once', async () => {
    await open('ai-permissions', 'Agent integrations');
    await clickUntil(
      byTestId('service-toggle'),
      async () => /^running$/i.test((await textOf('[data-testid="service-state"]')) ?? ''),
      'the service chip to read Running',
      async () => /start permission service/i.test((await textOf('[data-testid="service-toggle"]')) ?? ''),
    );
    assert.match(await textOf('[data-testid="service-toggle"]'), /stop permission service/i);
    const endpoint = await until(() => textOf('[data-testid="service-endpoint"]'), 'the endpoint');
    assert.match(endpoint, /^http:\/\/127\.0\.0\.1:\d+$/);
    assert.equal((await invoke(driver, 'get_live_snapshot')).broker.address, endpoint);

    const name = await driver.findElement(By.css('[data-testid="enroll-name"]'));
    await name.sendKeys('E2E coding agent');
    await clickUntil(
      byTestId('enroll-submit'),
      async () => (await driver.findElements(By.css('[data-testid="enrollment-token"]'))).length === 1,
      'the enrolment token',
      async () => (await driver.findElements(By.css('[data-testid="enrollment-token"]'))).length === 0,
    );
    const token = await textOf('[data-testid="enrollment-token"]');
    assert.match(token, /^[0-9a-f]{64}$/);
    // The name field is cleared, and the snapshot never carries the token.
    assert.equal(await driver.findElement(By.css('[data-testid="enroll-name"]')).getAttribute('value'), '');
    const live = await invoke(driver, 'get_live_snapshot');
    assert.deepEqual(
      live.clients.map((c) => [c.name, c.revoked]),
      [['E2E coding agent', false]],
    );
    assert.ok(!JSON.stringify(live).includes(token));
    env = { KORVANE_ENDPOINT: endpoint, KORVANE_TOKEN: token, XDG_CONFIG_HOME: folder };
  });

  test('"Allow once" on a pending request lets the command line consume it and exit 0', async () => {
    await enrolled();
    await open('ai-permissions', 'Agent integrations');
    const resource = path.join(folder, 'quarterly-ledger.xlsx');
    const { cli, request } = await submitPending('read_file', resource, 1);
    const row = requestCard(request.id);
    const shown = await driver.findElement(By.css(row)).getText();
    assert.ok(shown.includes(resource), shown);
    assert.match(shown, /E2E coding agent · 1 declared file(?!s)/);
    // The countdown starts near two minutes and ticks down.
    const first = await textOf(`${row} [data-testid="request-countdown"]`);
    const [, minutes, seconds] = first.match(/^(\d+):(\d\d) left$/i) ?? [];
    assert.ok(minutes !== undefined, `countdown "${first}"`);
    const left = Number(minutes) * 60 + Number(seconds);
    assert.ok(left > 60 && left <= 120, `countdown "${first}"`);
    await until(async () => {
      const now = await textOf(`${row} [data-testid="request-countdown"]`);
      return now !== null && now !== first;
    }, 'the countdown to tick');
    assert.ok(cli.running(), 'the command line waits while the request is pending');

    await decide(request.id, 'Allow once', 'ready');
    const { code, stderr } = await withTimeout(cli.exited, WAIT, 'the command line did not exit');
    assert.equal(code, 0, stderr);
    assert.match(stderr, /Permission granted; the action may run once\./);
    // The page shows the grant as consumed at a later refresh.
    await until(
      async () => (await driver.findElements(By.css(`${row}[data-state="consumed"]`))).length === 1,
      'the consumed card',
    );
    assert.match(await textOf(`${row} [data-testid="request-state"]`), /permission consumed · execution unverified/i);
  });

  test('"Block" on a pending request makes the command line exit 1', async () => {
    await enrolled();
    await open('ai-permissions', 'Agent integrations');
    const resource = path.join(folder, 'old-statements');
    const { cli, request } = await submitPending('delete_files', resource, 3);
    await decide(request.id, 'Block', 'denied');
    const { code, stderr } = await withTimeout(cli.exited, WAIT, 'the command line did not exit');
    assert.equal(code, 1, stderr);
    assert.match(stderr, /^Permission denied: /m);
    assert.match(await textOf(`${requestCard(request.id)} [data-testid="request-state"]`), /^denied$/i);
    assert.match(await textOf('[data-testid="awaiting-count"]'), /^0 awaiting review$/i);
  });

  test('revoking an integration from its row ends its waiting request and its shown token', async () => {
    await enrolled();
    await open('ai-permissions', 'Agent integrations');
    const name = await driver.findElement(By.css('[data-testid="enroll-name"]'));
    await name.sendKeys('Short-lived agent');
    await clickUntil(
      byTestId('enroll-submit'),
      async () => /Short-lived agent/.test((await textOf('[data-testid="token-box"]')) ?? ''),
      'the token of the second integration',
      async () => !/Short-lived agent/.test((await textOf('[data-testid="token-box"]')) ?? ''),
    );
    const token = await textOf('[data-testid="enrollment-token"]');
    const client = (await invoke(driver, 'get_live_snapshot')).clients.find((c) => c.name === 'Short-lived agent');
    const saved = env;
    env = { ...env, KORVANE_TOKEN: token };
    let waiting;
    try {
      waiting = await submitPending('modify_files', path.join(folder, 'budget.ods'), 1);
    } finally {
      env = saved;
    }
    const row = `[data-testid="client-row"][data-client-id="${client.id}"]`;
    await clickUntil(
      async () => (await driver.findElements(By.css(`${row} button`)))[0],
      async () => /Revoked/.test((await textOf(row)) ?? ''),
      'the integration to show as revoked',
      async () => /Enrolled/.test((await textOf(row)) ?? ''),
    );
    // The token on display belonged to the revoked integration: it is gone.
    assert.equal((await driver.findElements(By.css('[data-testid="token-box"]'))).length, 0);
    const { code, stderr } = await withTimeout(waiting.cli.exited, WAIT, 'the command line did not exit');
    assert.equal(code, 2, stderr);
    assert.match(stderr, /Invalid or revoked integration token\./);
    await until(
      async () =>
        (await driver.findElements(By.css(`${requestCard(waiting.request.id)}[data-state="expired"]`))).length === 1,
      'the expired card',
    );
  });

  test('a file created in a watched protected folder appears on the Live activity page', async () => {
    await open('live-activity', 'Native monitoring');
    await clickUntil(
      byTestId('monitoring-toggle'),
      async () => /^running$/i.test((await textOf('[data-testid="monitoring-state"]')) ?? ''),
      'the monitoring chip to read Running',
      async () => /start monitoring/i.test((await textOf('[data-testid="monitoring-toggle"]')) ?? ''),
    );
    // The watch is in place once the folder is listed under the current coverage.
    await until(async () => (await textOf('[data-testid="watched-folders"]')) === folder, 'the folder to be watched');
    assert.match(await textOf('[data-testid="coverage-counts"]'), /· 1 active folder watch$/);
    // The names editor is locked while the monitor runs.
    assert.equal(await driver.findElement(By.css('[data-testid="names-editor"]')).isEnabled(), false);

    const file = path.join(folder, 'notes-from-agent.md');
    writeFileSync(file, 'draft\n');
    const rows = `article[data-testid="observation"][data-category^="file_"]`;
    const row = await until(async () => {
      for (const candidate of await driver.findElements(By.css(rows))) {
        if ((await candidate.getText()).includes(file)) return candidate;
      }
      return null;
    }, 'the observation of the new file');
    const text = await row.getText();
    assert.match(await row.getAttribute('data-category'), /^file_(created|changed)$/);
    assert.match(text, /Resource is inside a user-protected folder\./);
    assert.match(text, /Actor unknown/);
    assert.match(text, /DANGEROUS/i);
  });

  test("Home's missions and counts follow the services, enrolments and pending requests", async () => {
    await enrolled();
    await monitoring();
    await open('home', 'Your AI. Your rules.');
    await until(async () => (await textOf('[data-testid="missions-done"]')) === '4', 'all four missions done');
    assert.match(await card('Native monitoring'), /^Running$/i);
    assert.match(await card('Permission service'), /^Running$/i);
    assert.equal(await card('Enrolled integrations'), '1');
    assert.equal(await card('Awaiting your decision'), '0');
    assert.match(await textOf('[data-testid="home-status-heading"]'), /^Your local services are running\.$/);
    for (const mission of await driver.findElements(By.css('[data-testid="mission"]'))) {
      assert.match(await mission.getText(), /COMPLETE/i);
    }

    // A request waiting for the user is counted, and the primary button leads to it.
    const { cli, request } = await submitPendingFromHome(path.join(folder, 'payroll.csv'));
    await until(async () => (await card('Awaiting your decision')) === '1', 'one request awaiting a decision');
    assert.match(await textOf('[data-testid="home-primary"]'), /^Review 1 request$/i);
    if (cli.running()) await endProcess(cli.pid);

    // Stopping monitoring takes back the first two missions (no watch, not running).
    await open('live-activity', 'Native monitoring');
    await clickUntil(
      byTestId('monitoring-toggle'),
      async () => /^stopped$/i.test((await textOf('[data-testid="monitoring-state"]')) ?? ''),
      'the monitoring chip to read Stopped',
      async () => /stop monitoring/i.test((await textOf('[data-testid="monitoring-toggle"]')) ?? ''),
    );
    await open('home', 'Your AI. Your rules.');
    await until(async () => (await textOf('[data-testid="missions-done"]')) === '2', 'two missions done');
    assert.match(await card('Native monitoring'), /^Off$/i);
    const status = await Promise.all(
      (await driver.findElements(By.css('[data-testid="mission"]'))).map((m) => m.getText()),
    );
    assert.deepEqual(
      status.map((s) => /COMPLETE/i.test(s)),
      [false, false, true, true],
    );
    assert.match(await textOf('[data-testid="home-primary"]'), /^Review 1 request$/i);

    // Once nothing waits, the primary button continues the setup where it stopped.
    assert.equal(await invoke(driver, 'decide_permission', { id: request.id, choice: 'BLOCK' }), null);
    await until(async () => (await card('Awaiting your decision')) === '0', 'nothing awaiting a decision');
    assert.match(await textOf('[data-testid="home-primary"]'), /^Continue setup$/i);
    // The first open mission is choosing a folder, which is done in Settings.
    await clickUntil(
      byTestId('home-primary'),
      async () => (await textOf('[data-testid="page-title"]')) === 'Protection settings',
      'Continue setup to open Settings',
    );
  });

  /** Submits from the command line while Home is shown and waits for the core to hold it pending. */
  async function submitPendingFromHome(resource) {
    const cli = permit(['modify_files', resource, '--count', '1'], env);
    started.push(cli);
    const request = await until(async () => {
      const live = await invoke(driver, 'get_live_snapshot');
      return live.requests.find((r) => r.attempt.resource === resource);
    }, `the request for ${resource}`);
    assert.equal(request.state, 'pending');
    return { cli, request };
  }
});
