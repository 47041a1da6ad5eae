// A keyboard-only walk through the real window: Tab reaches every control of every page with a
// visible focus ring, the event dialog works from the keyboard and gives focus back to its row,
// and a permission decision from the keyboard keeps the focus on its card.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { By, Key, until } from 'selenium-webdriver';
import { invoke } from './harness.js';
import { PAGES, WAIT, open, populatedApp, settled } from './a11y-common.js';
import { focused, press, tab, tabWalk } from './keyboard.js';

describe('keyboard-only walk', () => {
  const state = populatedApp();

  for (const [slug, title] of PAGES) {
    test(`Tab reaches every control of "${title}" with visible focus`, async () => {
      const { driver } = state;
      await open(driver, slug, title);
      await settled(driver, slug);
      // Start on the page's own sidebar entry, as after choosing it from the keyboard.
      await driver.executeScript(`document.querySelector('[data-testid="nav-${slug}"]').focus();`);
      const { controls, missing, hidden } = await tabWalk(driver);
      assert.ok(controls.length >= PAGES.length, `only ${controls.length} controls found`);
      assert.deepEqual(missing, [], `Tab never reached these controls on "${title}"`);
      assert.deepEqual(hidden, [], `focus was not visible on these stops of "${title}"`);
    });
  }

  test('the event dialog from the keyboard: Enter opens it, Tab stays inside, a decision keeps focus in it, Escape closes it and focus returns to the row', async () => {
    const { driver } = state;
    await open(driver, 'practice-history', 'Agent activity');
    const snapshot = await invoke(driver, 'get_snapshot');
    const event = snapshot.events.find((e) => !e.userChoice);
    const row = await driver.wait(until.elementLocated(By.css(`button[data-event-id="${event.id}"]`)), WAIT);
    await driver.executeScript('arguments[0].focus();', row);
    await press(driver, Key.ENTER);
    const dialog = await driver.wait(until.elementLocated(By.css('[data-testid="event-dialog"]')), 5000);

    const inside = async () =>
      driver.executeScript(
        'return document.querySelector("[data-testid=event-dialog]").contains(document.activeElement);',
      );
    const stops = [];
    for (let i = 0; i < 6; i++) {
      await tab(driver);
      assert.ok(await inside(), 'Tab left the open dialog');
      const now = await focused(driver);
      assert.ok(now.visible, `focus not visible on "${now.what}" in the dialog`);
      stops.push(now.what);
    }
    for (const label of ['Close event details', 'Allow once', 'Always allow', 'Block']) {
      assert.ok(stops.includes(label), `Tab never reached "${label}" in the dialog: ${stops.join(', ')}`);
    }

    // A decision from the keyboard: the buttons go away and focus moves to the saved line.
    for (let i = 0; i < 6 && (await focused(driver)).what !== 'Allow once'; i++) await tab(driver);
    assert.equal((await focused(driver)).what, 'Allow once');
    await press(driver, Key.ENTER);
    await driver.wait(until.elementLocated(By.css('[data-testid="decision-saved"]')), 5000);
    await driver.wait(
      async () =>
        (await driver.executeScript('return document.activeElement && document.activeElement.dataset.testid;')) ===
        'decision-saved',
      5000,
    );

    await press(driver, Key.ESCAPE);
    await driver.wait(until.stalenessOf(dialog), 5000);
    const back = await driver.executeScript('return document.activeElement && document.activeElement.dataset.eventId;');
    assert.equal(back, event.id, 'focus did not return to the row that opened the dialog');
  });

  test('"Always allow" on a dangerous request from the keyboard: the confirmation takes focus, keeps Tab inside and Escape gives it back', async () => {
    const { driver } = state;
    await open(driver, 'ai-permissions', 'Agent integrations');
    const id = state.data.pendingIds[0];
    const card = await driver.wait(until.elementLocated(By.css(`article[data-request-id="${id}"]`)), WAIT);
    const always = await card.findElement(By.xpath('.//button[normalize-space()="Always allow"]'));
    await driver.wait(until.elementIsEnabled(always), WAIT);
    await driver.executeScript('arguments[0].focus();', always);
    await press(driver, Key.ENTER);
    const dialog = await driver.wait(until.elementLocated(By.css('[data-testid="always-allow-dialog"]')), WAIT);
    const inside = () => driver.executeScript('return arguments[0].contains(document.activeElement);', dialog);
    assert.equal(await inside(), true, 'focus moved into the confirmation');
    for (let i = 0; i < 4; i++) {
      await tab(driver);
      assert.equal(await inside(), true, 'Tab left the confirmation');
    }
    await press(driver, Key.ESCAPE);
    await driver.wait(
      async () => (await driver.findElements(By.css('[data-testid="always-allow-dialog"]'))).length === 0,
      WAIT,
    );
    assert.equal(
      await driver.executeScript(
        'return document.activeElement.closest("article") && document.activeElement.closest("article").dataset.requestId;',
      ),
      id,
      'focus went back to the card',
    );
    const request = (await invoke(driver, 'get_live_snapshot')).requests.find((r) => r.id === id);
    assert.equal(request.state, 'pending', 'nothing was decided');
  });

  test('a decision on a permission request from the keyboard leaves focus on its card', async () => {
    const { driver } = state;
    await open(driver, 'ai-permissions', 'Agent integrations');
    const id = state.data.pendingIds[0];
    const card = await driver.wait(
      until.elementLocated(By.css(`article[data-request-id="${id}"][data-state="pending"]`)),
      WAIT,
    );
    const block = await card.findElement(By.xpath('.//button[normalize-space()="Block"]'));
    await driver.wait(until.elementIsEnabled(block), WAIT);
    // Through several refreshes, focus stays on the button.
    await driver.executeScript('arguments[0].focus();', block);
    await new Promise((resolve) => setTimeout(resolve, 7000));
    assert.equal(
      await driver.executeScript('return document.activeElement === arguments[0];', block),
      true,
      'focus left the button during refreshes',
    );
    // Enter during a refresh meets a disabled button and does nothing: press again until decided.
    const decided = By.css(`article[data-request-id="${id}"][data-state="denied"]`);
    for (let i = 0; i < 10 && (await driver.findElements(decided)).length === 0; i++) {
      await driver.wait(until.elementIsEnabled(block), WAIT);
      await driver.executeScript('if (document.activeElement !== arguments[0]) arguments[0].focus();', block);
      await press(driver, Key.ENTER);
      await driver.wait(until.elementLocated(decided), 2000).catch(() => {});
    }
    await driver.wait(until.elementLocated(decided), WAIT);
    await driver.wait(
      async () =>
        (await driver.executeScript('return document.activeElement && document.activeElement.dataset.requestId;')) ===
        id,
      5000,
      'focus did not land on the decided card',
    );
  });
});
