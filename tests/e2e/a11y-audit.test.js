// axe-core audits of every page in the real window with representative data in it (events,
// pending requests, observations, a monitor error), with the services running and with both
// stopped.
import { after, before, describe, test } from 'node:test';
import { By, until } from 'selenium-webdriver';
import { assertAccessible } from './axe.js';
import { invoke, removeDir, startKorvane } from './harness.js';
import { PAGES, WAIT, open, populatedApp, sensitiveHome, settled } from './a11y-common.js';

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

  test('the "Always allow" confirmation of a dangerous request', async () => {
    const { driver } = state;
    await open(driver, 'ai-permissions', 'Agent integrations');
    const card = await driver.wait(
      until.elementLocated(By.css(`article[data-request-id="${state.data.pendingIds[0]}"]`)),
      WAIT,
    );
    const always = await card.findElement(By.xpath('.//button[normalize-space()="Always allow"]'));
    // A click during a refresh meets a disabled button and does nothing: click again until it opens.
    const opened = By.css('[data-testid="always-allow-dialog"]');
    for (let i = 0; i < 10 && (await driver.findElements(opened)).length === 0; i++) {
      await driver.wait(until.elementIsEnabled(always), WAIT);
      await driver.executeScript('arguments[0].click();', always);
      await driver.wait(until.elementLocated(opened), 2000).catch(() => {});
    }
    const dialog = await driver.wait(until.elementLocated(opened), WAIT);
    await assertAccessible(driver, 'the "Always allow" confirmation');
    await dialog.findElement(By.xpath('.//button[normalize-space()="Cancel"]')).click();
  });
});

describe('axe audit of the first-run card on Home', () => {
  let app;
  let home;
  before(async () => {
    home = sensitiveHome();
    app = await startKorvane({ home });
  });
  after(async () => {
    await app?.stop();
    if (app) removeDir(app.dataHome);
    if (home) removeDir(home);
  });

  test('Home with the sensitive folders card', async () => {
    await app.driver.wait(until.elementLocated(By.css('[data-testid="sensitive-folders-card"]')), WAIT);
    await app.driver.wait(until.elementLocated(By.css('[data-testid="home-status"]')), WAIT);
    await assertAccessible(app.driver, 'Home with the first-run folders card');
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
        home: '[data-testid="home-coverage"]',
        'ai-permissions': '[data-testid="permission-request"][data-state="expired"]',
        'live-activity': '[data-testid="monitor-error"]',
      }[slug];
      await driver.wait(until.elementLocated(By.css(ready)), WAIT);
      await assertAccessible(driver, `the page "${title}" with the services stopped`);
    });
  }
});
