// The real window: title, sidebar, navigation, the command bridge on a fresh data folder, and
// the fatal stop for a database from a newer version.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By, until } from 'selenium-webdriver';
import { invoke, removeDir, runDirect, startKorvane, tempDataHome } from './harness.js';

const SIDEBAR = [
  'Home',
  'AI permissions',
  'Live activity',
  'Your phone',
  'Settings',
  'Practice lab',
  'Practice history',
];

describe('main window on a first launch', () => {
  let app;
  before(async () => {
    app = await startKorvane();
  });
  after(async () => {
    await app?.stop();
    if (app) removeDir(app.dataHome);
  });

  test('shows the interface titled Korvane with the seven sidebar entries', async () => {
    const { driver } = app;
    assert.equal(await driver.getTitle(), 'Korvane');
    const labels = await driver.wait(async () => {
      const found = await driver.findElements(By.css('[data-testid="sidebar"] .nav-label'));
      return found.length === SIDEBAR.length ? found : null;
    }, 10000);
    assert.deepEqual(await Promise.all(labels.map((label) => label.getText())), SIDEBAR);
  });

  test('navigation changes the page title', async () => {
    const { driver } = app;
    const title = await driver.wait(until.elementLocated(By.css('[data-testid="page-title"]')), 10000);
    assert.equal(await title.getText(), 'Your AI. Your rules.');
    await driver.findElement(By.css('[data-testid="nav-settings"]')).click();
    await driver.wait(until.elementTextIs(title, 'Protection settings'), 5000);
    await driver.findElement(By.css('[data-testid="nav-practice-lab"]')).click();
    await driver.wait(until.elementTextIs(title, 'Simulation dashboard'), 5000);
  });

  test('the content security policy is enforced on the page', async () => {
    const outcome = await app.driver.executeScript(`
      try { new Function('return 1')(); return 'eval allowed'; } catch (e) { return e.name; }`);
    assert.equal(outcome, 'EvalError');
  });

  test('the page cannot navigate away from its own origin', async () => {
    const { driver } = app;
    await driver.executeScript(`window.location.assign('https://elsewhere.invalid/')`);
    await new Promise((resolve) => setTimeout(resolve, 700));
    assert.match(await driver.getCurrentUrl(), /^korvane:\/\/localhost\//);
    assert.equal(await driver.getTitle(), 'Korvane');
  });

  test('the bridge answers get_snapshot with the default settings and no events', async () => {
    const snapshot = await invoke(app.driver, 'get_snapshot');
    assert.deepEqual(snapshot, {
      events: [],
      settings: {
        protectedFolders: ['C:\\Users\\Demo\\Documents\\Finance', 'C:\\Users\\Demo\\Documents\\Personal'],
        trustedApplications: [],
        blockedApplications: [],
        protectionLevel: 'balanced',
      },
      allowRuleCount: 0,
    });
    assert.ok(existsSync(path.join(app.dataHome, 'com.korvane.desktop', 'protection.db')));
  });

  test('after launch the monitor and the integration service are stopped', async () => {
    const live = await invoke(app.driver, 'get_live_snapshot');
    assert.equal(live.monitor.running, false);
    assert.deepEqual(live.broker, { running: false, address: null });
  });

  test('an asynchronous command answers through the window from a worker thread', async () => {
    assert.equal(await invoke(app.driver, 'set_monitoring', { enabled: true }), null);
    await assert.rejects(invoke(app.driver, 'set_monitoring', { enabled: true }), {
      message: 'Monitoring is already running.',
    });
    assert.equal(await invoke(app.driver, 'set_monitoring', { enabled: false }), null);
    assert.equal(await invoke(app.driver, 'set_integration_service', { enabled: true }), null);
    const live = await invoke(app.driver, 'get_live_snapshot');
    assert.match(live.broker.address, /^http:\/\/127\.0\.0\.1:\d+$/);
    assert.equal(await invoke(app.driver, 'set_integration_service', { enabled: false }), null);
  });

  test('the bridge refuses unknown commands and malformed arguments with a sentence', async () => {
    await assert.rejects(invoke(app.driver, 'drop_everything'), { message: 'Unknown command "drop_everything".' });
    await assert.rejects(invoke(app.driver, 'decide_event', { id: 'x', choice: 'allow_once' }), {
      message:
        'The arguments of decide_event could not be read: member "choice": "allow_once" is not an allowed value.',
    });
  });

  test('the bridge takes only JSON text: an object, a number or nothing is refused before any command runs', async () => {
    for (const value of ['{ cmd: "get_snapshot", args: {} }', '42', 'undefined']) {
      const outcome = await app.driver.executeAsyncScript(
        `const done = arguments[0];
         window.webkit.messageHandlers.korvane.postMessage(${value})
           .then(() => done({ ok: true }), (error) => done({ ok: false, error: String(error && error.message) }));`,
      );
      assert.deepEqual(
        outcome,
        { ok: false, error: 'The command bridge accepts only the JSON text of a command.' },
        value,
      );
    }
  });

  test('an answer beyond ASCII reaches the page unchanged', async () => {
    const settings = {
      protectedFolders: ['/home/zoë/Données/財務'],
      trustedApplications: ['Agent “Ω” 🚀'],
      blockedApplications: [],
      protectionLevel: 'balanced',
    };
    assert.deepEqual((await invoke(app.driver, 'save_settings', { settings })).settings, settings);
    assert.deepEqual((await invoke(app.driver, 'get_snapshot')).settings, settings);
  });
});

describe('restart', () => {
  test('permission requests left pending or ready are expired by the next start', async () => {
    const dataHome = tempDataHome();
    const db = path.join(dataHome, 'com.korvane.desktop', 'protection.db');
    try {
      const first = await startKorvane({ dataHome });
      await first.stop();
      execFileSync('sqlite3', [
        db,
        `INSERT INTO integration_clients(id,name,token_hash,created_at) VALUES('c1','Agent','h','2026-01-01T00:00:00+00:00');
         INSERT INTO permission_requests(id,client_id,request_key,fingerprint,created_at,expires_at,state,payload)
         VALUES ('p','c1','k1','f','2026-01-01T00:00:00+00:00',9999999999999,'pending','{}'),
                ('r','c1','k2','f','2026-01-01T00:00:00+00:00',9999999999999,'ready','{}'),
                ('d','c1','k3','f','2026-01-01T00:00:00+00:00',9999999999999,'denied','{}');`,
      ]);
      const second = await startKorvane({ dataHome });
      try {
        // The window only exists once start-up has finished.
        await invoke(second.driver, 'get_snapshot');
        const states = execFileSync('sqlite3', [db, 'SELECT id||state FROM permission_requests ORDER BY id'], {
          encoding: 'utf8',
        });
        assert.deepEqual(states.trim().split('\n'), ['ddenied', 'pexpired', 'rexpired']);
      } finally {
        await second.stop();
      }
    } finally {
      removeDir(dataHome);
    }
  });
});

describe('start-up failures', () => {
  test('a database from a newer version stops the app before any window', async () => {
    const dataHome = tempDataHome();
    try {
      const dir = path.join(dataHome, 'com.korvane.desktop');
      mkdirSync(dir, { recursive: true });
      execFileSync('sqlite3', [path.join(dir, 'protection.db'), 'PRAGMA user_version = 4;']);
      const { code, stderr } = await runDirect({ XDG_DATA_HOME: dataHome });
      assert.notEqual(code, 0);
      assert.match(stderr, /This database was created by a newer version\. Upgrade the application\./);
    } finally {
      removeDir(dataHome);
    }
  });

  test('without a display the app says it could not start', async () => {
    const dataHome = tempDataHome();
    try {
      const { code, stderr } = await runDirect({ XDG_DATA_HOME: dataHome, DISPLAY: '', WAYLAND_DISPLAY: '' });
      assert.notEqual(code, 0);
      assert.match(stderr, /^Korvane could not start: /m);
    } finally {
      removeDir(dataHome);
    }
  });
});
