// korvane-mcp-guard in front of the published MCP filesystem server, with the official MCP client
// on the other side and the real window deciding: a permitted read passes, a change in a protected
// folder waits for a card that the user blocks or allows once, an unknown tool is asked as a
// command, and with Korvane gone every call is refused and nothing is touched.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { By, error as webdriverError } from 'selenium-webdriver';
import { invoke, removeDir, startKorvane } from './harness.js';

// The MCP client and server are the SDK package's own, pinned in its lock file.
const SDK = fileURLToPath(new URL('../../sdk/node/', import.meta.url));
const sdkRequire = createRequire(path.join(SDK, 'package.json'));
const { Client } = sdkRequire('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = sdkRequire('@modelcontextprotocol/sdk/client/stdio.js');
const GUARD = path.join(SDK, 'dist', 'src', 'mcp', 'cli.js');
const FS_SERVER = path.join(SDK, 'node_modules', '@modelcontextprotocol', 'server-filesystem', 'dist', 'index.js');
const AGENT = 'Files agent';
const WAIT = 30000; // generous: the machine running this may be busy

const transient = (e) =>
  e instanceof webdriverError.StaleElementReferenceError ||
  e instanceof webdriverError.NoSuchElementError ||
  e instanceof webdriverError.ElementClickInterceptedError ||
  e instanceof webdriverError.ElementNotInteractableError;

const textOf = (result) => result.content.map((c) => (c.type === 'text' ? c.text : '')).join('');

describe('an MCP server guarded by korvane-mcp-guard, decided in the window', () => {
  let app;
  let driver;
  let protectedDir; // the protected folder; the server works in a folder inside it
  let work;
  let openDir;
  let client;
  let guardLog = '';

  before(async () => {
    protectedDir = mkdtempSync(path.join(os.tmpdir(), 'korvane-mcp-protected-'));
    work = path.join(protectedDir, 'work');
    mkdirSync(work);
    writeFileSync(path.join(work, 'ledger.txt'), 'original');
    openDir = mkdtempSync(path.join(os.tmpdir(), 'korvane-mcp-open-'));
    writeFileSync(path.join(openDir, 'readme.txt'), 'nothing secret');

    app = await startKorvane();
    driver = app.driver;
    await invoke(driver, 'save_settings', {
      settings: {
        protectedFolders: [protectedDir],
        trustedApplications: [],
        blockedApplications: [],
        protectionLevel: 'balanced',
      },
    });
    await invoke(driver, 'set_integration_service', { enabled: true });
    const address = await until(async () => (await invoke(driver, 'get_live_snapshot')).broker.address, 'the service');
    const { token } = await invoke(driver, 'enroll_integration', { name: AGENT });

    // The one-line change to a client's server configuration: the guard's command in front.
    const transport = new StdioClientTransport({
      command: process.execPath,
      args: [GUARD, '--name', AGENT, '--', process.execPath, FS_SERVER, openDir, work],
      env: {
        PATH: process.env.PATH ?? '',
        HOME: process.env.HOME ?? '',
        KORVANE_ENDPOINT: address,
        KORVANE_TOKEN: token,
        XDG_CONFIG_HOME: protectedDir,
      },
      stderr: 'pipe',
    });
    transport.stderr.on('data', (chunk) => (guardLog += chunk));
    client = new Client({ name: 'e2e-client', version: '1.0.0' });
    await client.connect(transport);
    await driver.findElement(By.css('[data-testid="nav-ai-permissions"]')).click();
  });

  after(async () => {
    await client?.close();
    await app?.stop();
    if (app) removeDir(app.dataHome);
    if (protectedDir) removeDir(protectedDir);
    if (openDir) removeDir(openDir);
  });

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

  const card = (id) => `article[data-testid="permission-request"][data-request-id="${id}"]`;

  /** Waits for a new pending request (not in `known`) and for its card in the window. */
  async function pendingCard(known) {
    const request = await until(async () => {
      const live = await invoke(driver, 'get_live_snapshot');
      return live.requests.find((r) => r.state === 'pending' && !known.includes(r.id));
    }, 'a pending request');
    await until(
      async () => (await driver.findElements(By.css(`${card(request.id)}[data-state="pending"]`))).length === 1,
      'its pending card',
    );
    return request;
  }

  const knownIds = async () => (await invoke(driver, 'get_live_snapshot')).requests.map((r) => r.id);

  /** Clicks a card's button (again while the card is still pending: a click during a refresh is lost). */
  async function decide(id, label, state) {
    const deadline = Date.now() + WAIT * 2;
    while (Date.now() < deadline) {
      try {
        const [button] = await driver.findElements(
          By.xpath(`//article[@data-request-id="${id}"]//button[normalize-space()="${label}"]`),
        );
        if (button && (await button.isEnabled())) {
          await driver.executeScript('arguments[0].scrollIntoView({ block: "center" })', button);
          await button.click();
        }
      } catch (e) {
        if (!transient(e)) throw e;
      }
      try {
        await until(
          async () => (await driver.findElements(By.css(`${card(id)}[data-state="${state}"]`))).length === 1,
          `the card to become ${state}`,
          5000,
        );
        return;
      } catch {
        // not yet: try again
      }
    }
    throw new Error(`Timed out deciding ${id} with "${label}"`);
  }

  const write = (content) =>
    client.callTool({ name: 'write_file', arguments: { path: path.join(work, 'ledger.txt'), content } });
  const ledger = () => readFileSync(path.join(work, 'ledger.txt'), 'utf8');

  test('a read of an unprotected file is allowed by policy and returns its content', async () => {
    const before = await knownIds();
    const result = await client.callTool({
      name: 'read_text_file',
      arguments: { path: path.join(openDir, 'readme.txt') },
    });
    assert.equal(result.isError, undefined);
    assert.equal(textOf(result), 'nothing secret');
    const live = await invoke(driver, 'get_live_snapshot');
    const fresh = live.requests.filter((r) => !before.includes(r.id));
    assert.deepEqual(
      fresh.map((r) => [r.state, r.attempt.kind, r.attempt.agent]),
      [['consumed', 'read_file', AGENT]],
    );
  });

  test('a change in the protected folder waits on a card; Block refuses it and the file is untouched', async () => {
    const known = await knownIds();
    const call = write('changed by the agent');
    const request = await pendingCard(known);
    const shown = await driver.findElement(By.css(card(request.id))).getText();
    assert.ok(shown.includes(path.join(work, 'ledger.txt')), shown);
    assert.ok(shown.includes(AGENT), shown);
    await decide(request.id, 'Block', 'denied');
    const result = await call;
    assert.equal(result.isError, true);
    assert.match(textOf(result), /^Korvane denied the call to write_file .*: User denied this permission request\.$/);
    assert.equal(ledger(), 'original');
  });

  test('Allow once runs exactly that call; the same call again asks again', async () => {
    const known = await knownIds();
    const first = write('approved once');
    const request = await pendingCard(known);
    await decide(request.id, 'Allow once', 'ready');
    const result = await first;
    assert.equal(result.isError, undefined, textOf(result));
    assert.equal(ledger(), 'approved once');

    writeFileSync(path.join(work, 'ledger.txt'), 'original');
    const knownNow = await knownIds();
    const second = write('approved once');
    const again = await pendingCard(knownNow);
    assert.notEqual(again.id, request.id);
    await decide(again.id, 'Block', 'denied');
    assert.equal((await second).isError, true);
    assert.equal(ledger(), 'original');
  });

  test('a tool without a path is asked as a command', async () => {
    const known = await knownIds();
    const call = client.callTool({ name: 'list_allowed_directories', arguments: {} });
    const request = await pendingCard(known);
    assert.deepEqual([request.attempt.kind, request.attempt.resource], ['shell', 'command']);
    await decide(request.id, 'Block', 'denied');
    assert.equal((await call).isError, true);
    assert.match(guardLog, /no mapping describes the tool "list_allowed_directories"/);
  });

  test('with Korvane stopped every call is refused with how to fix it, and nothing is touched', async () => {
    await app.stop();
    app.stopped = true;
    const result = await write('while Korvane is gone');
    assert.equal(result.isError, true);
    assert.match(
      textOf(result),
      /so it did not run: Cannot reach the Korvane broker .*(Korvane is not running|is switched on)/,
    );
    assert.equal(ledger(), 'original');
  });
});
