// axe-core audits of every page in the real window with representative data in it (events,
// pending requests, observations, a monitor error), with the services running and with both
// stopped.
import { describe, test } from 'node:test';
import { By, until } from 'selenium-webdriver';
import { assertAccessible } from './axe.js';
import { invoke } from './harness.js';
import { PAGES, WAIT, open, populatedApp, settled } from './a11y-common.js';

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
