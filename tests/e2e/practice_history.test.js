// Practice history with a long-time user's ten thousand events in the real window: the counts
// cover every event while only the rows in view are in the page, the end of the list is reached
// by scrolling, the search finds an event far down, and its dialog gives focus back to its row.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { By, Key, until } from 'selenium-webdriver';
import { invoke, removeDir, startKorvane } from './harness.js';
import { fillHistory } from './history.js';

const TOTAL = 10000;

describe('practice history with ten thousand events', () => {
  let app;
  let driver;
  before(async () => {
    app = await startKorvane();
    driver = app.driver;
    await driver.wait(until.elementLocated(By.css('[data-testid="nav-practice-history"]')), 10000);
    await invoke(driver, 'run_simulation');
    fillHistory(app.dataHome, TOTAL - 30);
  });
  after(async () => {
    await app?.stop();
    if (app) removeDir(app.dataHome);
  });

  test('counts every event, renders the rows in view and keeps rows and the dialog reachable', async () => {
    await driver.findElement(By.css('[data-testid="nav-practice-history"]')).click();
    // The page's own button brings the third run and with it the whole history.
    const run = await driver.wait(until.elementLocated(By.css('[data-testid="run-simulation"]')), 10000);
    await driver.wait(until.elementIsEnabled(run), 10000);
    await run.click();
    const count = await driver.findElement(By.css('[data-testid="history-count"]'));
    await driver.wait(until.elementTextIs(count, `${TOTAL} of ${TOTAL} events`), 30000);

    const rendered = async () => (await driver.findElements(By.css('.history li[aria-posinset]'))).length;
    assert.ok((await rendered()) < 100, `${await rendered()} rows in the page`);
    const firstRow = await driver.findElement(By.css('.history li[aria-posinset="1"]'));
    assert.equal(await firstRow.getAttribute('aria-setsize'), String(TOTAL));

    // Scrolling the page to its end brings the oldest event into the page, in view.
    await driver.executeScript('window.scrollTo(0, document.documentElement.scrollHeight)');
    const last = await driver.wait(until.elementLocated(By.css(`.history li[aria-posinset="${TOTAL}"]`)), 10000);
    assert.ok(await last.isDisplayed());
    assert.ok((await rendered()) < 100);
    const oldest = await last.findElement(By.css('button')).getAttribute('data-event-id');
    assert.equal(oldest, '00000000-0000-4000-8000-000000000000');

    // The search covers every event; the dialog opens from the found row and gives focus back.
    const search = await driver.findElement(By.css('input[aria-label="Search activity"]'));
    await driver.executeScript('arguments[0].scrollIntoView({ block: "center" })', search);
    await search.sendKeys('API_KEYS');
    const { events } = await invoke(driver, 'get_snapshot');
    const expected = events.filter((e) =>
      `${e.attempt.agent} ${e.attempt.resource} ${e.assessment.explanation}`.toLowerCase().includes('api_keys'),
    ).length;
    await driver.wait(until.elementTextIs(count, `${expected} of ${TOTAL} events`), 10000);
    await search.clear();
    await search.sendKeys('Mass file deletion');
    const matching = Number((await count.getText()).split(' ')[0]);
    assert.ok(matching > 0 && matching < TOTAL);
    const row = await driver.findElement(By.css('.history li[aria-posinset="1"] button'));
    await driver.executeScript('arguments[0].scrollIntoView({ block: "center" })', row);
    await row.click();
    const dialog = await driver.wait(until.elementLocated(By.css('[data-testid="event-dialog"]')), 5000);
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await driver.wait(until.stalenessOf(dialog), 5000);
    const focused = await driver.switchTo().activeElement();
    assert.equal(await focused.getAttribute('data-event-id'), await row.getAttribute('data-event-id'));
  });
});
