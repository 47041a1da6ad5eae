// Long unbroken text (a folder path in a monitor error, a resource on a request card) wraps
// inside its box at the smallest window size instead of running out of it.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { By, until } from 'selenium-webdriver';
import { PAGES, WAIT, open, populatedApp, settled } from './a11y-common.js';
import { LONG_SEGMENT } from './populate.js';

// Every laid-out element of the page body and of an open dialog whose content runs wider than
// its own box, or whose box runs past its parent's, while the parent lets it show.
const OVERFLOWS = `
  const out = [];
  const name = (el) => el.tagName.toLowerCase() + (el.dataset.testid ? '[data-testid=' + el.dataset.testid + ']' : el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\\s+/).join('.') : '');
  if (document.documentElement.scrollWidth > window.innerWidth + 1) out.push('the window scrolls sideways (' + document.documentElement.scrollWidth + ' > ' + window.innerWidth + ')');
  for (const el of document.querySelectorAll('main *, [role="dialog"] *')) {
    if (!(el instanceof HTMLElement) || el instanceof HTMLTextAreaElement || el instanceof HTMLInputElement || el instanceof HTMLSelectElement) continue;
    const style = getComputedStyle(el);
    if (style.display === 'inline' || style.display === 'contents' || style.display === 'none') continue;
    const box = el.getBoundingClientRect();
    if (box.width === 0) continue;
    const text = (el.textContent || '').trim().slice(0, 50);
    if (style.overflowX === 'visible' && el.scrollWidth > el.clientWidth + 1) out.push(name(el) + ' ("' + text + '"): content ' + el.scrollWidth + 'px in ' + el.clientWidth + 'px');
    const parent = el.parentElement;
    if (parent && getComputedStyle(parent).overflowX === 'visible' && box.right > parent.getBoundingClientRect().right + 1) out.push(name(el) + ' ("' + text + '"): runs past ' + name(parent));
  }
  return [...new Set(out)];`;

describe('long unbroken text at the minimum window size', () => {
  const state = populatedApp();

  test('every page and the event dialog keep their text inside its boxes at 900 × 650', async () => {
    const { driver } = state;
    await driver.manage().window().setRect({ width: 900, height: 650 });
    const width = await driver.executeScript('return window.innerWidth;');
    assert.ok(width <= 900, `the window is ${width} pixels wide`);
    const problems = [];
    for (const [slug, title] of PAGES) {
      await open(driver, slug, title);
      await settled(driver, slug);
      for (const p of await driver.executeScript(OVERFLOWS)) problems.push(`${title}: ${p}`);
    }
    // The long folder name is on screen where it matters: a monitor error and a request card.
    await open(driver, 'live-activity', 'Native monitoring');
    await settled(driver, 'live-activity');
    assert.ok((await driver.findElement(By.css('[data-testid="monitor-error"]')).getText()).includes(LONG_SEGMENT));

    // An event with a long resource, in its dialog.
    await open(driver, 'practice-history', 'Agent activity');
    const row = await driver.wait(until.elementLocated(By.css('button[data-event-id]')), WAIT);
    await row.click();
    await driver.wait(until.elementLocated(By.css('[data-testid="event-dialog"]')), 5000);
    for (const p of await driver.executeScript(OVERFLOWS)) problems.push(`the event dialog: ${p}`);
    assert.deepEqual(problems, []);
  });
});
