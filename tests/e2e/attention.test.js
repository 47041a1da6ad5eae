// A waiting request reaches the person: desktop notifications through the real notification
// daemon on the tests' session bus (dunst, started by scripts/test-env), the window's title and
// urgency hint read from X11, and the agents' endpoint file that the SDK follows after a restart.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { readFileSync, statSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { randomUUID } from 'node:crypto';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { endProcess, invoke, removeDir, startKorvane, tempDataHome } from './harness.js';

const CLI = path.resolve('../../sdk/node/dist/src/cli.js');
const ROOT = process.env.KORVANE_TEST_ROOT;
const CONFIG_HOME = process.env.XDG_CONFIG_HOME;
const daemon = ROOT && CONFIG_HOME ? false : 'needs scripts/test-env (dunst on a private session bus)';

function run(cmd, args, options = {}) {
  return new Promise((resolve) => {
    execFile(cmd, args, { encoding: 'utf8', timeout: 10000, ...options }, (error, stdout, stderr) =>
      resolve({ code: error ? (error.code ?? 1) : 0, stdout, stderr }),
    );
  });
}

async function until(what, check, ms = 15000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

const displayed = async () => Number((await run('dunstctl', ['count', 'displayed'])).stdout.trim());

/** Records every Notify and CloseNotification call that reaches the daemon. */
function watchBus() {
  const child = spawn('dbus-monitor', ["interface='org.freedesktop.Notifications'"], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  let text = '';
  child.stdout.on('data', (chunk) => (text += chunk));
  return {
    text: () => text,
    /** The string arguments of each Notify call: [app, icon, summary, body, action keys and labels…]. */
    notifies: () =>
      text
        .split(/^method call/m)
        .filter((call) => /member=Notify\b/.test(call))
        .map((call) => [...call.matchAll(/^\s+string "((?:[^"\\]|\\.)*)"/gm)].map((m) => m[1])),
    closes: () => (text.match(/member=CloseNotification/g) ?? []).length,
    stop: () => endProcess(child.pid),
  };
}

/** korvane-permit with only the token: the endpoint comes from the app's endpoint file. */
function permit(token, args) {
  const child = spawn(process.execPath, [CLI, ...args], {
    env: { PATH: process.env.PATH, HOME: process.env.HOME, XDG_CONFIG_HOME: CONFIG_HOME, KORVANE_TOKEN: token },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (c) => (stderr += c));
  const done = new Promise((resolve) => child.on('close', (code) => resolve({ code, stderr })));
  return { child, done, stderr: () => stderr };
}

function endpointFile() {
  return JSON.parse(readFileSync(path.join(CONFIG_HOME, 'korvane', 'endpoint.json'), 'utf8'));
}

/** Submits one request straight to the broker (the flood test needs many at once). */
function submit(endpoint, token, resource, kind = 'delete_files') {
  const url = new URL(endpoint);
  const body = JSON.stringify({ requestId: randomUUID(), kind, resource, fileCount: 5 });
  return new Promise((resolve, reject) => {
    const req = http.request(
      {
        host: url.hostname,
        port: url.port,
        method: 'POST',
        path: '/v1/requests',
        agent: false,
        headers: {
          Host: url.host,
          Authorization: `Bearer ${token}`,
          'Content-Type': 'application/json',
          'Content-Length': Buffer.byteLength(body),
        },
      },
      (res) => {
        let text = '';
        res.on('data', (c) => (text += c));
        res.on('end', () => resolve(JSON.parse(text)));
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

async function pendingIds(driver) {
  return (await invoke(driver, 'get_live_snapshot')).requests.filter((r) => r.state === 'pending').map((r) => r.id);
}

async function blockAll(driver) {
  for (const id of await pendingIds(driver)) await invoke(driver, 'decide_permission', { id, choice: 'BLOCK' });
}

describe('a waiting request reaches the person', { skip: daemon }, () => {
  let app;
  let token;
  let bus;
  before(async () => {
    app = await startKorvane();
    await invoke(app.driver, 'set_integration_service', { enabled: true });
    // Markup in the agent's name must reach the daemon as text, never as markup.
    token = (await invoke(app.driver, 'enroll_integration', { name: 'Agent <b>bold</b> & co' })).token;
    bus = watchBus();
    // Earlier suites' windows may have left notifications on screen: count only this suite's.
    await run('dunstctl', ['close-all']);
    await sleep(300);
  });
  after(async () => {
    await bus?.stop();
    await app?.stop();
    if (app) removeDir(app.dataHome);
  });

  test('each service start writes the endpoint file, private and without the token', async () => {
    const live = await invoke(app.driver, 'get_live_snapshot');
    const file = path.join(CONFIG_HOME, 'korvane', 'endpoint.json');
    assert.equal(statSync(file).mode & 0o777, 0o600);
    assert.deepEqual(Object.keys(endpointFile()), ['endpoint', 'pid']);
    assert.equal(endpointFile().endpoint, live.broker.address);
    assert.ok(!readFileSync(file, 'utf8').includes(token));
  });

  test('one notification per request; its Block denies exactly that request and the CLI exits 1', async () => {
    const before = bus.notifies().length;
    const agent = permit(token, ['delete_files', '/home/ana/<i>taxes</i>/.env', '--count', '5']);
    await until('the waiting line', () => agent.stderr().includes('Waiting for your decision in Korvane'));
    await until('one notification', async () => (await displayed()) === 1);
    const sent = bus.notifies().slice(before);
    assert.equal(sent.length, 1);
    const [, , summary, body, ...actions] = sent[0];
    assert.equal(summary, 'Permission request: Delete files');
    assert.match(body, /^Agent &lt;b&gt;bold&lt;\/b&gt; &amp; co · 5 declared files\n/);
    assert.match(body, /\/home\/ana\/&lt;i&gt;taxes&lt;\/i&gt;\/\.env\nRisk: [A-Z]+$/);
    assert.ok(actions.includes('Allow once') && actions.includes('Block'), actions.join(','));

    // A second request waits too, and must stay untouched by the first one's Block.
    const other = await submit(endpointFile().endpoint, token, '/home/ana/Documents/other/.env', 'read_file');
    await until('two notifications', async () => (await displayed()) === 2);

    // Choose "Block" through the daemon's own menu, for the first request's notification.
    writeFileSync(path.join(ROOT, 'dmenu-choice'), '#Block (Permission request: Delete files)');
    const menu = await run('dunstctl', ['context']);
    const { code, stderr } = await agent.done;
    assert.equal(code, 1, `${stderr} ${menu.stderr}`);
    assert.match(stderr, /Permission denied: User denied this permission request\.\n$/);
    await until('the decided request withdrawn', async () => (await displayed()) === 1);
    assert.deepEqual(await pendingIds(app.driver), [other.id]);
    await blockAll(app.driver);
    await until('all withdrawn', async () => (await displayed()) === 0);
  });

  test('an action for a request that is no longer pending, or without its nonce, changes nothing', async () => {
    const request = await submit(endpointFile().endpoint, token, '/home/ana/Documents/late/.env');
    await until('its notification', async () => (await displayed()) === 1);
    await invoke(app.driver, 'decide_permission', { id: request.id, choice: 'BLOCK' });
    await until('withdrawn', async () => (await displayed()) === 0);
    // Another program on the bus cannot approve by calling the app's exported action.
    const fresh = await submit(endpointFile().endpoint, token, '/home/ana/Documents/fresh/.env');
    await until('the fresh notification', async () => (await displayed()) === 1);
    for (const target of [`${fresh.id} guess ALLOW_ONCE`, `${request.id} guess ALLOW_ONCE`]) {
      await run('gdbus', [
        'call',
        '--session',
        '--dest',
        'com.korvane.desktop',
        '--object-path',
        '/com/korvane/desktop',
        '--method',
        'org.gtk.Actions.Activate',
        'notification',
        `[<('decide', '${target}')>]`,
        '{}',
      ]);
    }
    await sleep(1500);
    assert.deepEqual(await pendingIds(app.driver), [fresh.id]);
    await blockAll(app.driver);
    await until('all withdrawn', async () => (await displayed()) === 0);
  });

  test('twenty requests in a second give one notification with the count', async () => {
    const endpoint = endpointFile().endpoint;
    for (let i = 0; i < 20; i++) await submit(endpoint, token, `/home/ana/flood/${i}/.env`);
    await sleep(2500);
    assert.equal(await displayed(), 1);
    const last = bus.notifies().at(-1);
    assert.equal(last[2], '20 permission requests are waiting');
    assert.ok(last.includes('Review 20 requests'));
    await blockAll(app.driver);
    await until('withdrawn', async () => (await displayed()) === 0);
  });

  test('the title counts waiting requests and the window asks for attention while unfocused', async () => {
    await blockAll(app.driver);
    const request = await submit(endpointFile().endpoint, token, '/home/ana/Documents/title/.env');
    const props = await until('the counted title', async () => {
      const out = await run('xprop', ['-name', 'Korvane (1 waiting)', 'WM_NAME', 'WM_HINTS']);
      return out.code === 0 ? out.stdout : '';
    });
    assert.match(props, /WM_NAME\(\w+\) = "Korvane \(1 waiting\)"/);
    // Another application takes the focus: the window asks for attention.
    await run('python3', ['x11-window.py', 'unfocus']);
    const urgent = await until('the urgency hint', async () => {
      const out = await run('xprop', ['-name', 'Korvane (1 waiting)', 'WM_HINTS']);
      return /urgen/i.test(out.stdout) ? out.stdout : '';
    });
    assert.match(urgent, /urgen/i);
    // The frame counts it too, and "Review 1 request" opens the card with the focus on it.
    const count = await until('the sidebar count', async () => {
      const found = await app.driver.findElements(By.css('[data-testid="nav-waiting-count"]'));
      return found.length ? found[0].getText() : '';
    });
    assert.match(count, /^1/);
    await app.driver.findElement(By.css('[data-testid="review-requests"]')).click();
    await until('the focused card', async () =>
      app.driver.executeScript(
        'return document.activeElement && document.activeElement.dataset.requestId === arguments[0];',
        request.id,
      ),
    );
    await invoke(app.driver, 'decide_permission', { id: request.id, choice: 'BLOCK' });
    const after = await until('the plain title', async () => {
      const out = await run('xprop', ['-name', 'Korvane', 'WM_NAME', 'WM_HINTS']);
      return out.code === 0 ? out.stdout : '';
    });
    assert.doesNotMatch(after, /urgen/i);
  });
});

describe('the agent finds the service after a restart', { skip: daemon }, () => {
  test('with the service set to start at launch, the SDK with no endpoint reaches the new one', async () => {
    const dataHome = tempDataHome();
    try {
      const first = await startKorvane({ dataHome });
      let token;
      let old;
      try {
        token = (await invoke(first.driver, 'enroll_integration', { name: 'Restart agent' })).token;
        const prefs = await invoke(first.driver, 'get_app_preferences');
        assert.equal(prefs.startServiceAtLaunch, false);
        await invoke(first.driver, 'save_app_preferences', { preferences: { ...prefs, startServiceAtLaunch: true } });
        await invoke(first.driver, 'set_integration_service', { enabled: true });
        old = endpointFile().endpoint;
      } finally {
        await first.stop();
      }
      const second = await startKorvane({ dataHome });
      try {
        const live = await invoke(second.driver, 'get_live_snapshot');
        assert.equal(live.broker.running, true);
        assert.equal(endpointFile().endpoint, live.broker.address);
        assert.notEqual(live.broker.address, old);
        const agent = permit(token, ['read_file', '/home/demo/project/README.md']);
        const { code, stderr } = await agent.done;
        assert.deepEqual([code, stderr], [0, 'Permission granted; the action may run once.\n']);
        // Switched off, the agent is told the app runs with the service off.
        await invoke(second.driver, 'set_integration_service', { enabled: false });
        const off = await permit(token, ['read_file', '/home/demo/project/README.md']).done;
        assert.equal(off.code, 2);
        assert.match(off.stderr, /Korvane is running but its permission service is off/);
      } finally {
        await second.stop();
      }
      const closed = await permit(token, ['read_file', '/home/demo/project/README.md']).done;
      assert.match(closed.stderr, /Korvane is not running/);
    } finally {
      removeDir(dataHome);
    }
  });
});

describe('closing the window does not drop protection', { skip: daemon }, () => {
  const windowId = async (title) =>
    /Window id: (0x[0-9a-f]+)/.exec((await run('xwininfo', ['-name', title])).stdout)?.[1];
  // GTK's small client-leader window carries the app's name too: once found by its counted title,
  // the main window is followed by its id.
  const close = async (id) => run('python3', ['x11-window.py', 'close', id]);
  const mapState = async (id) => {
    const out = await run('xwininfo', ['-id', id]);
    return /Map State: (\w+)/.exec(out.stdout)?.[1] ?? '';
  };

  // A hidden page does not render, and a WebDriver command can wait for a rendering that never
  // comes: while the window is hidden this test speaks only X11 and HTTP, and the click that hides
  // it runs after its command has returned.
  test('close with a request waiting asks once, hides, and a second launch shows the window again', async () => {
    const app = await startKorvane();
    try {
      await invoke(app.driver, 'set_integration_service', { enabled: true });
      const token = (await invoke(app.driver, 'enroll_integration', { name: 'Background agent' })).token;
      const agent = permit(token, ['delete_files', '/home/ana/Documents/keep/.env', '--count', '2']);
      const id = await until('the counted title', () => windowId('Korvane (1 waiting)'));
      await until('the window on screen', async () => (await mapState(id)) === 'IsViewable');
      const [pending] = (await invoke(app.driver, 'get_live_snapshot')).requests.filter((r) => r.state === 'pending');
      assert.ok(pending);

      // The window manager's close button: the page asks first, and nothing closes yet.
      assert.equal((await close(id)).code, 0);
      const keep = await until('the question', async () => {
        const found = await app.driver.findElements(By.css('[data-testid="close-keep"]'));
        return found[0];
      });
      assert.equal(await mapState(id), 'IsViewable');
      await app.driver.executeScript('const [button] = arguments; setTimeout(() => button.click(), 50);', keep);
      await until('the hidden window', async () => (await mapState(id)) === 'IsUnMapped');

      // Still protecting: the service answers the agent and the request still waits. Asked over
      // HTTP as an agent would, not through the hidden page.
      const answer = await fetch(`${endpointFile().endpoint}/v1/requests/${pending.id}`, {
        headers: { Authorization: `Bearer ${token}` },
      });
      assert.equal(answer.status, 200);
      assert.equal((await answer.json()).state, 'pending');

      // Launching Korvane again shows the running instance's window and starts nothing new.
      const second = await run(process.env.KORVANE_BIN ?? path.resolve('../../build/src/shell/korvane'), [], {
        env: process.env,
      });
      assert.equal(second.code, 0, second.stderr);
      await until('the shown window', async () => (await mapState(id)) === 'IsViewable');
      assert.equal((await invoke(app.driver, 'get_app_preferences')).closeToBackground, true);
      await invoke(app.driver, 'decide_permission', { id: pending.id, choice: 'ALLOW_ONCE' });
      const { code, stderr } = await agent.done;
      assert.deepEqual([code, stderr.trim().split('\n').at(-1)], [0, 'Permission granted; the action may run once.']);

      // The answer is remembered: the next close hides without asking (a question would keep
      // the window on screen), and a launch shows it again.
      assert.equal((await close(id)).code, 0);
      await until('hidden again', async () => (await mapState(id)) === 'IsUnMapped');
      const third = await run(process.env.KORVANE_BIN ?? path.resolve('../../build/src/shell/korvane'), [], {
        env: process.env,
      });
      assert.equal(third.code, 0, third.stderr);
      await until('shown again', async () => (await mapState(id)) === 'IsViewable');
      assert.equal((await app.driver.findElements(By.css('[data-testid="close-dialog"]'))).length, 0);
    } finally {
      await app.stop();
      removeDir(app.dataHome);
    }
  });

  test('"Start Korvane when I log in" writes a valid autostart entry and removes it', async () => {
    const app = await startKorvane();
    const entry = path.join(CONFIG_HOME, 'autostart', 'com.korvane.desktop.desktop');
    try {
      assert.equal(await invoke(app.driver, 'get_start_at_login'), false);
      await invoke(app.driver, 'set_start_at_login', { enabled: true });
      assert.equal(await invoke(app.driver, 'get_start_at_login'), true);
      const text = readFileSync(entry, 'utf8');
      assert.match(text, /^Exec=\S*korvane --background$/m);
      const valid = await run('desktop-file-validate', [entry]);
      assert.equal(valid.code, 0, valid.stdout + valid.stderr);
      await invoke(app.driver, 'set_start_at_login', { enabled: false });
      assert.throws(() => statSync(entry), /ENOENT/);
    } finally {
      await app.stop();
      removeDir(app.dataHome);
    }
  });
});
