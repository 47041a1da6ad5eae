// A keyboard-only walk through the real window: Tab reaches every control of every page with a
// visible focus ring, the event dialog works from the keyboard and gives focus back to its row,
// and a permission decision from the keyboard keeps the focus on its card.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { By, Key, until } from 'selenium-webdriver';
import { invoke } from './harness.js';
import { PAGES, WAIT, open, populatedApp, settled } from './a11y-common.js';

// Marks every visible, enabled control of the window with its place in document order and
// describes it; the walk then checks that Tab reaches each of them.
const MARK_CONTROLS = `
  const selector = 'a[href], button, input, select, textarea, [tabindex]:not([tabindex="-1"])';
  const out = [];
  for (const el of document.querySelectorAll(selector)) {
    el.removeAttribute('data-walk');
    const box = el.getBoundingClientRect();
    if (el.disabled || el.closest('[hidden], [inert]') || box.width === 0 || box.height === 0) continue;
    if (getComputedStyle(el).visibility === 'hidden') continue;
    // Tab enters a radio group once, on its checked choice; arrows move within it.
    if (el.type === 'radio' && !el.checked && el.form && [...el.form.elements].some((r) => r.name === el.name && r.checked)) continue;
    el.setAttribute('data-walk', String(out.length));
    out.push((el.getAttribute('aria-label') || el.textContent || el.getAttribute('placeholder') || el.tagName).trim().slice(0, 60));
  }
  return out;`;

// Where the focus is now, and whether it is drawn: an outline of at least 2 pixels on the element
// or on the field wrapper that draws it for a borderless search box.
const FOCUS_NOW = `
  const el = document.activeElement;
  if (!el || el === document.body) return { walk: null, visible: false, what: 'the page body' };
  const drawn = (node) => {
    const style = getComputedStyle(node);
    return style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2;
  };
  let visible = drawn(el);
  for (let node = el.parentElement, up = 0; !visible && node && up < 2; node = node.parentElement, up++) visible = drawn(node);
  const what = (el.getAttribute('aria-label') || el.textContent || el.tagName).trim().slice(0, 60);
  return { walk: el.getAttribute('data-walk'), visible, what };`;

describe('keyboard-only walk', () => {
  const state = populatedApp();

  const tab = (driver, shift = false) =>
    shift
      ? driver.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform()
      : driver.actions().sendKeys(Key.TAB).perform();
  const press = (driver, key) => driver.actions().sendKeys(key).perform();
  const focused = (driver) => driver.executeScript(FOCUS_NOW);

  for (const [slug, title] of PAGES) {
    test(`Tab reaches every control of "${title}" with visible focus`, async () => {
      const { driver } = state;
      await open(driver, slug, title);
      await settled(driver, slug);
      const controls = await driver.executeScript(MARK_CONTROLS);
      assert.ok(controls.length >= PAGES.length, `only ${controls.length} controls found`);
      // Start on the page's own sidebar entry, as after choosing it from the keyboard.
      await driver.executeScript(`document.querySelector('[data-testid="nav-${slug}"]').focus();`);
      const reached = new Set();
      const hidden = new Set();
      // A live page disables its buttons for a moment at every refresh, and Tab passes over a
      // disabled button: keep walking (several rounds if need be) until every control was reached.
      for (let step = 0; step < controls.length * 4 + 20 && reached.size < controls.length; step++) {
        await tab(driver);
        const now = await focused(driver);
        if (now.walk !== null) reached.add(Number(now.walk));
        if (!now.visible) hidden.add(now.what);
      }
      const missing = controls.filter((_, i) => !reached.has(i));
      assert.deepEqual(missing, [], `Tab never reached these controls on "${title}"`);
      assert.deepEqual([...hidden], [], `focus was not visible on these stops of "${title}"`);
    });
  }

  test('the event dialog from the keyboard: Enter opens it, Tab stays inside, a decision keeps focus in it, Escape closes it and focus returns to the row', async () => {
    const { driver } = state;
    await open(driver, 'activity', 'Agent activity');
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

  test('a decision on a permission request from the keyboard leaves focus on its card', async () => {
    const { driver } = state;
    await open(driver, 'integrations', 'Agent integrations');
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
