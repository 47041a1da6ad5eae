// Accessibility of every page in the real window, with representative data in it: an axe-core
// audit per page (and of the event dialog and the error states), the minimum window size with
// long unbroken text, and a keyboard-only walk.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { By, Key, until } from 'selenium-webdriver';
import { assertAccessible } from './axe.js';
import { invoke, removeDir, startKorvane } from './harness.js';
import { populate } from './populate.js';

const WAIT = 30000;

/** Every page: sidebar test id, page title. */
const PAGES = [
  ['overview', 'Your AI. Your rules.'],
  ['integrations', 'Agent integrations'],
  ['monitoring', 'Native monitoring'],
  ['phone-approvals', 'Phone approvals'],
  ['settings', 'Protection settings'],
  ['dashboard', 'Simulation dashboard'],
  ['activity', 'Agent activity'],
];

/** Starts a fresh app and fills it with data; every describe gets its own. */
function populatedApp(then) {
  const state = {};
  before(async () => {
    state.app = await startKorvane();
    state.driver = state.app.driver;
    state.data = await populate(state.driver);
    await then?.(state.driver);
    // The practice pages read the core snapshot once per window: load the window again.
    await state.driver.navigate().refresh();
    await state.driver.wait(until.elementLocated(By.css('[data-testid="nav-overview"]')), WAIT);
  });
  after(async () => {
    await state.app?.stop();
    if (state.app) removeDir(state.app.dataHome);
    state.data?.cleanup();
  });
  return state;
}

async function open(driver, slug, title) {
  // A dialog left open by a failed test would cover the sidebar.
  if ((await driver.findElements(By.css('[role="dialog"]'))).length > 0) {
    await driver.findElement(By.css('[role="dialog"]')).sendKeys(Key.ESCAPE);
  }
  await driver.findElement(By.css(`[data-testid="nav-${slug}"]`)).click();
  const heading = await driver.findElement(By.css('[data-testid="page-title"]'));
  await driver.wait(until.elementTextIs(heading, title), 5000);
}

/** Waits until the page shows its data (live pages fetch their own snapshot first). */
async function settled(driver, slug) {
  const ready = {
    overview: '[data-testid="home-coverage"]',
    integrations: '[data-testid="permission-request"][data-state="pending"]',
    monitoring: '[data-testid="observation"]',
    settings: '[data-testid="settings-status"]',
    dashboard: '[data-event-id]',
    activity: '[data-event-id]',
  }[slug];
  if (ready) await driver.wait(until.elementLocated(By.css(ready)), WAIT);
}

describe('axe audit of every page with data', () => {
  const state = populatedApp();

  for (const [slug, title] of PAGES) {
    test(`${title}`, async () => {
      const { driver } = state;
      await open(driver, slug, title);
      await settled(driver, slug);
      await assertAccessible(driver, `the page "${title}"`);
    });
  }
});

describe('axe audit of the dialog and the error states', () => {
  const state = populatedApp();

  /** Opens the dialog of the newest event that has no decision yet. */
  async function openUndecided(driver) {
    await open(driver, 'activity', 'Agent activity');
    const snapshot = await invoke(driver, 'get_snapshot');
    const event = snapshot.events.find((e) => !e.userChoice);
    const row = await driver.wait(until.elementLocated(By.css(`button[data-event-id="${event.id}"]`)), WAIT);
    await row.click();
    const dialog = await driver.wait(until.elementLocated(By.css('[data-testid="event-dialog"]')), 5000);
    return { event, dialog, row };
  }

  test('the event dialog with its decision buttons and after a decision', async () => {
    const { driver } = state;
    const { dialog } = await openUndecided(driver);
    await assertAccessible(driver, 'the event dialog');
    await dialog.findElement(By.xpath('.//button[normalize-space()="Allow once"]')).click();
    await driver.wait(until.elementLocated(By.css('[data-testid="decision-saved"]')), 5000);
    await assertAccessible(driver, 'the event dialog after a decision');
    await dialog.sendKeys(Key.ESCAPE);
    await driver.wait(until.stalenessOf(dialog), 5000);
  });

  test('a refused decision shown in the dialog and the error banner', async () => {
    const { driver } = state;
    const { event, dialog } = await openUndecided(driver);
    // Decided behind the window's back: the window still offers the buttons, and the core refuses.
    await invoke(driver, 'decide_event', { id: event.id, choice: 'BLOCK' });
    await dialog.findElement(By.xpath('.//button[normalize-space()="Block"]')).click();
    await driver.wait(until.elementLocated(By.css('[data-testid="event-dialog"] [role="alert"]')), 5000);
    await driver.wait(until.elementLocated(By.css('[data-testid="error-banner"]')), 5000);
    await assertAccessible(driver, 'the event dialog with a refused decision');
    await dialog.sendKeys(Key.ESCAPE);
    await driver.wait(until.stalenessOf(dialog), 5000);
    await assertAccessible(driver, 'Practice history with the error banner');
  });

  test('a refused settings save in the error banner', async () => {
    const { driver } = state;
    await open(driver, 'settings', 'Protection settings');
    const folders = await driver.findElement(By.css('textarea[aria-label="Protected folders"]'));
    await folders.clear();
    await folders.sendKeys('Documents/Finance');
    const save = await driver.findElement(By.xpath('//button[@type="submit" and normalize-space()="Save settings"]'));
    await driver.wait(until.elementIsEnabled(save), 5000);
    await driver.executeScript('arguments[0].scrollIntoView({ block: "center" })', save);
    await save.click();
    await driver.wait(until.elementLocated(By.css('[data-testid="error-banner"]')), 5000);
    await assertAccessible(driver, 'Settings with a refused save');
  });
});

describe('axe audit of the live pages with both services stopped', () => {
  const state = populatedApp(async (driver) => {
    await invoke(driver, 'set_monitoring', { enabled: false });
    await invoke(driver, 'set_integration_service', { enabled: false });
  });

  for (const [slug, title] of PAGES.slice(0, 3)) {
    test(title, async () => {
      const { driver } = state;
      await open(driver, slug, title);
      const ready = {
        overview: '[data-testid="home-coverage"]',
        integrations: '[data-testid="permission-request"][data-state="expired"]',
        monitoring: '[data-testid="monitor-error"]',
      }[slug];
      await driver.wait(until.elementLocated(By.css(ready)), WAIT);
      await assertAccessible(driver, `the page "${title}" with the services stopped`);
    });
  }
});
