// Real folders and deliberate permanent grants in the real window: the first-run card offers the
// sensitive folders that exist in the app's home and protects the ticked ones, Settings stores
// "~/…" as the absolute folder and names a refused line without offering "Retry connection", and
// "Always allow" on a critical request waits for a confirmation; one allow rule revoked leaves the
// others in force.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { mkdirSync, mkdtempSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By, Key, until } from 'selenium-webdriver';
import { invoke, removeDir, startKorvane } from './harness.js';

const WAIT = 20000;

describe('real folders and permanent grants', () => {
  let app;
  let driver;
  let home;

  before(async () => {
    // A home with three of the listed folders (and one unlisted) present.
    home = mkdtempSync(path.join(os.tmpdir(), 'korvane-home-'));
    for (const folder of ['.ssh', '.aws', 'Documents', 'Music']) mkdirSync(path.join(home, folder));
    app = await startKorvane({ home });
    driver = app.driver;
  });
  after(async () => {
    await app?.stop();
    if (app) removeDir(app.dataHome);
    if (home) removeDir(home);
  });

  async function open(slug) {
    const entry = await driver.wait(until.elementLocated(By.css(`[data-testid="nav-${slug}"]`)), WAIT);
    await entry.click();
  }
  async function settings() {
    return (await invoke(driver, 'get_snapshot')).settings;
  }
  async function clickVisible(element) {
    await driver.executeScript('arguments[0].scrollIntoView({ block: "center" })', element);
    await element.click();
  }

  test('the first-run card offers exactly the sensitive folders present and protects the ticked ones', async () => {
    const card = await driver.wait(until.elementLocated(By.css('[data-testid="sensitive-folders-card"]')), WAIT);
    const boxes = await card.findElements(By.css('[data-testid="sensitive-folder"]'));
    const offered = await Promise.all(boxes.map((box) => box.getAttribute('value')));
    assert.deepEqual(offered, [path.join(home, '.ssh'), path.join(home, '.aws'), path.join(home, 'Documents')]);

    await clickVisible(boxes[2]); // leave Documents out
    const protect = await card.findElement(By.css('[data-testid="sensitive-protect"]'));
    assert.equal(await protect.getText(), 'Protect 2 folders');
    await clickVisible(protect);
    await driver.wait(async () => (await settings()).protectedFolders.includes(path.join(home, '.aws')), WAIT);
    const saved = (await settings()).protectedFolders;
    assert.ok(saved.includes(path.join(home, '.ssh')));
    assert.ok(!saved.includes(path.join(home, 'Documents')));
    // A real folder is protected now: the card is gone and the first mission is done.
    await driver.wait(
      async () => (await driver.findElements(By.css('[data-testid="sensitive-folders-card"]'))).length === 0,
      WAIT,
    );
    const first = await driver.findElement(By.css('[data-testid="mission"] small'));
    await driver.wait(until.elementTextIs(first, 'MISSION 1 · COMPLETE'), WAIT);
  });

  test('Settings saves "~/…" as the absolute folder and names a refused line without "Retry connection"', async () => {
    await open('settings');
    const folders = await driver.wait(until.elementLocated(By.css('textarea[aria-label="Protected folders"]')), WAIT);
    assert.equal(
      (await driver.findElements(By.xpath('//*[contains(., "do not monitor or block real agents")]'))).length,
      0,
    );
    assert.equal(await driver.findElement(By.css('[data-testid="choose-folder"]')).getText(), 'Choose folder…');
    // The section lists what is still unprotected here: Documents.
    const section = await driver.findElement(By.css('[data-testid="sensitive-folders-section"]'));
    const left = await section.findElements(By.css('[data-testid="sensitive-folder"]'));
    assert.deepEqual(await Promise.all(left.map((box) => box.getAttribute('value'))), [path.join(home, 'Documents')]);

    const save = await driver.findElement(By.xpath('//button[normalize-space()="Save settings"]'));
    await folders.clear();
    await folders.sendKeys('~/.ssh', Key.ENTER, '/srv/shared', Key.ENTER, Key.ENTER, 'notes');
    await clickVisible(save);
    const banner = await driver.wait(until.elementLocated(By.css('[data-testid="error-banner"]')), WAIT);
    assert.match(await banner.getText(), /^Line 3: Protected folders must be absolute paths/);
    assert.equal((await banner.findElements(By.css('button'))).length, 0);
    assert.equal(await folders.getAttribute('value'), '~/.ssh\n/srv/shared\nnotes', 'the box shows what was sent');

    await folders.clear();
    await folders.sendKeys('~/.ssh', Key.ENTER, '~');
    await clickVisible(save);
    await driver.wait(async () => (await settings()).protectedFolders[0] === path.join(home, '.ssh'), WAIT);
    assert.deepEqual((await settings()).protectedFolders, [path.join(home, '.ssh'), home]);
    await driver.wait(
      async () => (await folders.getAttribute('value')) === `${path.join(home, '.ssh')}\n${home}`,
      WAIT,
    );
  });

  test('"Always allow" on a critical request needs the confirmation; one rule revoked leaves the other', async () => {
    await invoke(driver, 'set_integration_service', { enabled: true });
    const { token } = await invoke(driver, 'enroll_integration', { name: 'E2E grants agent' });
    const { broker } = await invoke(driver, 'get_live_snapshot');
    const ask = async (resource) => {
      const response = await fetch(`${broker.address}/v1/requests`, {
        method: 'POST',
        headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
        body: JSON.stringify({ requestId: randomUUID(), kind: 'read_file', resource, fileCount: 1 }),
      });
      const body = await response.json();
      assert.equal(body.state, 'pending', JSON.stringify(body));
      return body;
    };
    const key = await ask(path.join(home, '.ssh', 'id_ed25519'));
    const env = await ask(path.join(home, 'project', '.env'));
    assert.equal(key.assessment.risk, 'CRITICAL');

    await open('ai-permissions');
    const always = async (request) => {
      const card = await driver.wait(
        until.elementLocated(By.css(`[data-testid="permission-request"][data-request-id="${request.id}"]`)),
        WAIT,
      );
      const button = await card.findElement(By.xpath('.//button[normalize-space()="Always allow"]'));
      await driver.wait(until.elementIsEnabled(button), WAIT);
      await clickVisible(button);
      return driver.wait(until.elementLocated(By.css('[data-testid="always-allow-dialog"]')), WAIT);
    };

    // Cancel first: nothing is decided.
    let dialog = await always(key);
    assert.match(await dialog.getText(), /From now on, E2E grants agent may do this without asking you/);
    assert.ok((await dialog.getText()).includes(path.join(home, '.ssh', 'id_ed25519')));
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await driver.wait(
      async () => (await driver.findElements(By.css('[data-testid="always-allow-dialog"]'))).length === 0,
      WAIT,
    );
    const pendingStill = (await invoke(driver, 'get_live_snapshot')).requests.find((r) => r.id === key.id);
    assert.equal(pendingStill.state, 'pending');
    assert.equal((await invoke(driver, 'get_live_snapshot')).allowRuleCount, 0);

    for (const request of [key, env]) {
      dialog = await always(request);
      await clickVisible(await dialog.findElement(By.css('[data-testid="confirm-always-allow"]')));
      await driver.wait(
        async () =>
          (await invoke(driver, 'get_live_snapshot')).requests.find((r) => r.id === request.id).state === 'ready',
        WAIT,
      );
    }
    assert.equal((await invoke(driver, 'get_live_snapshot')).allowRuleCount, 2);

    const rows = await driver.wait(async () => {
      const found = await driver.findElements(By.css('[data-testid="allow-rule"]'));
      return found.length === 2 ? found : null;
    }, WAIT);
    let envRow;
    for (const row of rows) if ((await row.getText()).includes('.env')) envRow = row;
    assert.ok(envRow, 'the .env rule is listed');
    await clickVisible(await envRow.findElement(By.xpath('.//button[normalize-space()="Revoke"]')));
    await driver.wait(async () => (await invoke(driver, 'get_live_snapshot')).allowRuleCount === 1, WAIT);
    const rules = await invoke(driver, 'list_integration_rules');
    assert.deepEqual(
      rules.map((rule) => [rule.clientName, rule.kind, rule.resource, rule.fileCount]),
      [['E2E grants agent', 'read_file', path.join(home, '.ssh', 'id_ed25519'), 1]],
    );
    await driver.wait(async () => (await driver.findElements(By.css('[data-testid="allow-rule"]'))).length === 1, WAIT);
  });
});
