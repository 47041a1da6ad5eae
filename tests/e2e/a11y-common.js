// What the accessibility tests share: the pages in sidebar order, a fresh app filled with
// representative data for each group of tests, and page navigation that waits for the data.
import { mkdirSync, mkdtempSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { By, Key, until } from 'selenium-webdriver';
import { removeDir, startKorvane } from './harness.js';
import { populate } from './populate.js';

export const WAIT = 30000;

/** Every page: sidebar test id, page title. */
export const PAGES = [
  ['home', 'Your AI. Your rules.'],
  ['ai-permissions', 'Agent integrations'],
  ['live-activity', 'Native monitoring'],
  ['your-phone', 'Phone approvals'],
  ['settings', 'Protection settings'],
  ['practice-lab', 'Simulation dashboard'],
  ['practice-history', 'Agent activity'],
];

/** A home folder holding two of the sensitive folders Korvane offers to protect. */
export function sensitiveHome() {
  const home = mkdtempSync(path.join(os.tmpdir(), 'korvane-a11y-home-'));
  for (const folder of ['.ssh', 'Documents']) mkdirSync(path.join(home, folder));
  return home;
}

/**
 * Starts a fresh app and fills it with data; every describe gets its own. Its home holds
 * sensitive folders, so Settings offers them.
 */
export function populatedApp(then) {
  const state = {};
  before(async () => {
    state.home = sensitiveHome();
    state.app = await startKorvane({ home: state.home });
    state.driver = state.app.driver;
    state.data = await populate(state.driver);
    await then?.(state.driver);
    // The practice pages read the core snapshot once per window: load the window again.
    await state.driver.navigate().refresh();
    await state.driver.wait(until.elementLocated(By.css('[data-testid="nav-home"]')), WAIT);
  });
  after(async () => {
    await state.app?.stop();
    if (state.app) removeDir(state.app.dataHome);
    if (state.home) removeDir(state.home);
    state.data?.cleanup();
  });
  return state;
}

export async function open(driver, slug, title) {
  // A dialog left open by a failed test would cover the sidebar.
  if ((await driver.findElements(By.css('[role="dialog"]'))).length > 0) {
    await driver.findElement(By.css('[role="dialog"]')).sendKeys(Key.ESCAPE);
  }
  await driver.findElement(By.css(`[data-testid="nav-${slug}"]`)).click();
  const heading = await driver.findElement(By.css('[data-testid="page-title"]'));
  await driver.wait(until.elementTextIs(heading, title), 5000);
}

/** Waits until the page shows its data (live pages fetch their own snapshot first). */
export async function settled(driver, slug) {
  const ready = {
    home: '[data-testid="home-coverage"]',
    'ai-permissions': '[data-testid="permission-request"][data-state="pending"]',
    'live-activity': '[data-testid="observation"]',
    settings: '[data-testid="settings-status"]',
    'practice-lab': '[data-event-id]',
    'practice-history': '[data-event-id]',
  }[slug];
  if (ready) await driver.wait(until.elementLocated(By.css(ready)), WAIT);
}
