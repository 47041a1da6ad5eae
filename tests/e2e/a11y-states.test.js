// axe-core audits of the event dialog (before and after a decision) and of the error states:
// a refused decision inside the dialog and in the error banner, a refused settings save.
import { describe, test } from 'node:test';
import { By, Key, until } from 'selenium-webdriver';
import { assertAccessible } from './axe.js';
import { invoke } from './harness.js';
import { WAIT, open, populatedApp } from './a11y-common.js';

describe('axe audit of the dialog and the error states', () => {
  const state = populatedApp();

  /** Opens the dialog of the newest event that has no decision yet. */
  async function openUndecided(driver) {
    await open(driver, 'practice-history', 'Agent activity');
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
    await driver.wait(until.elementIsEnabled(driver.findElement(By.css('[data-testid="run-simulation"]'))), 5000);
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
