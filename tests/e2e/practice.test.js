// The practice workspace driven through the real window: a simulation run, an "Always allow"
// decision that turns into an allow rule for the next run, the settings validation sentence in
// the error banner, and strict mode changing an outcome.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { By, Key, until } from 'selenium-webdriver';
import { invoke, removeDir, startKorvane } from './harness.js';

const API_KEYS = 'C:\\Projects\\website\\config\\api_keys.json'; // the fifteenth scenario
const INDEX_TS = 'C:\\Projects\\website\\src\\index.ts'; // the second scenario

// The newest event for a resource.
function newestFor(snapshot, resource) {
  return snapshot.events.find((event) => event.attempt.resource === resource);
}

describe('practice workspace', () => {
  let app;
  let driver;
  before(async () => {
    app = await startKorvane();
    driver = app.driver;
  });
  after(async () => {
    await app?.stop();
    if (app) removeDir(app.dataHome);
  });

  async function open(slug, title) {
    await driver.findElement(By.css(`[data-testid="nav-${slug}"]`)).click();
    const heading = await driver.findElement(By.css('[data-testid="page-title"]'));
    await driver.wait(until.elementTextIs(heading, title), 5000);
  }

  // Clicks "Run simulation" and waits until the core holds `runs` x 15 events.
  async function runSimulation(runs) {
    const button = await driver.wait(until.elementLocated(By.css('[data-testid="run-simulation"]')), 10000);
    await driver.wait(until.elementIsEnabled(button), 10000);
    // The top bar stays put while the page scrolls: bring the button clear of it first.
    await driver.executeScript('arguments[0].scrollIntoView({ block: "center" })', button);
    await button.click();
    await driver.wait(async () => (await invoke(driver, 'get_snapshot')).events.length === runs * 15, 10000);
    await driver.wait(until.elementIsEnabled(button), 10000);
    return invoke(driver, 'get_snapshot');
  }

  test('"Always allow" on an event makes the next run allow it by the allow rule', async () => {
    await driver.wait(until.elementLocated(By.css('[data-testid="nav-practice-lab"]')), 10000);
    await open('practice-lab', 'Simulation dashboard');
    const first = await runSimulation(1);
    const blocked = newestFor(first, API_KEYS);
    assert.equal(blocked.outcome, 'BLOCKED');

    await open('practice-history', 'Agent activity');
    const row = await driver.wait(until.elementLocated(By.css(`button[data-event-id="${blocked.id}"]`)), 10000);
    await row.click();
    const dialog = await driver.wait(until.elementLocated(By.css('[data-testid="event-dialog"]')), 5000);
    await dialog.findElement(By.xpath('.//button[normalize-space()="Always allow"]')).click();
    await driver.wait(until.elementLocated(By.css('[data-testid="decision-saved"]')), 5000);
    const decided = newestFor(await invoke(driver, 'get_snapshot'), API_KEYS);
    assert.equal(decided.userChoice, 'ALWAYS_ALLOW');
    assert.equal(decided.outcome, 'ALLOWED');
    await dialog.sendKeys(Key.ESCAPE);
    await driver.wait(until.stalenessOf(dialog), 5000);

    const second = await runSimulation(2);
    const rerun = newestFor(second, API_KEYS);
    assert.notEqual(rerun.id, blocked.id);
    assert.equal(rerun.outcome, 'ALLOWED');
    assert.equal(rerun.decisionReason, 'An exact agent/action/resource allow rule matched.');
    assert.equal(second.allowRuleCount, 1);
  });

  test('a relative protected folder shows the validation sentence in the error banner', async () => {
    await open('settings', 'Protection settings');
    const folders = await driver.findElement(By.css('textarea[aria-label="Protected folders"]'));
    const before = await invoke(driver, 'get_snapshot');
    await folders.clear();
    await folders.sendKeys('Documents/Finance');
    await driver.findElement(By.xpath('//button[@type="submit" and normalize-space()="Save settings"]')).click();
    const banner = await driver.wait(until.elementLocated(By.css('[data-testid="error-banner"]')), 5000);
    const text = await banner.findElement(By.css('.error-text'));
    assert.equal(
      await text.getText(),
      'Line 1: Protected folders must be absolute paths, such as /home/you/Finance or ~/Finance, without . or .. segments.',
    );
    assert.deepEqual((await invoke(driver, 'get_snapshot')).settings, before.settings);
    // Put the folders back for the next test.
    await folders.clear();
    await folders.sendKeys(before.settings.protectedFolders.join('\n'));
  });

  test('strict mode blocks the second scenario that balanced mode allows', async () => {
    const balanced = newestFor(await invoke(driver, 'get_snapshot'), INDEX_TS);
    assert.equal(balanced.outcome, 'ALLOWED');

    await open('settings', 'Protection settings');
    await driver.findElement(By.css('input[name="protection-level"][value="strict"]')).click();
    await driver.findElement(By.xpath('//button[@type="submit" and normalize-space()="Save settings"]')).click();
    await driver.wait(async () => (await invoke(driver, 'get_snapshot')).settings.protectionLevel === 'strict', 5000);

    const third = await runSimulation(3);
    const strict = newestFor(third, INDEX_TS);
    assert.equal(strict.outcome, 'BLOCKED');
  });
});
