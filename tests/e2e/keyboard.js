// Keyboard-only checks shared by the desktop window and the phone web app: which controls a page
// offers, where the focus is and whether it is drawn, and a Tab walk that must reach them all.
import { Key } from 'selenium-webdriver';

// Marks every visible, enabled control of the page with its place in document order and
// describes it; the walk then checks that Tab reaches each of them.
export const MARK_CONTROLS = `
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
export const FOCUS_NOW = `
  const el = document.activeElement;
  if (!el || el === document.body) return { walk: null, visible: false, what: 'the page body', testId: null };
  const drawn = (node) => {
    const style = getComputedStyle(node);
    return style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2;
  };
  let visible = drawn(el);
  for (let node = el.parentElement, up = 0; !visible && node && up < 2; node = node.parentElement, up++) visible = drawn(node);
  const what = (el.getAttribute('aria-label') || el.textContent || el.tagName).trim().slice(0, 60);
  return { walk: el.getAttribute('data-walk'), visible, what, testId: el.getAttribute('data-testid') };`;

export const tab = (driver, shift = false) =>
  shift
    ? driver.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform()
    : driver.actions().sendKeys(Key.TAB).perform();
export const press = (driver, key) => driver.actions().sendKeys(key).perform();
export const focused = (driver) => driver.executeScript(FOCUS_NOW);

/**
 * Tabs through the page from where the focus is now until every control it offers was reached
 * (a live page disables its buttons for a moment at a refresh, and Tab passes over a disabled
 * button: several rounds if need be). Resolves with the controls never reached and the stops
 * where the focus was not drawn; both empty on a page a keyboard can use.
 */
export async function tabWalk(driver) {
  const controls = await driver.executeScript(MARK_CONTROLS);
  const reached = new Set();
  const hidden = new Set();
  for (let step = 0; step < controls.length * 4 + 20 && reached.size < controls.length; step++) {
    await tab(driver);
    const now = await focused(driver);
    if (now.walk !== null) reached.add(Number(now.walk));
    // Past the last control the focus leaves the page for the browser's own, then comes back.
    if (!now.visible && now.what !== 'the page body') hidden.add(now.what);
  }
  return { controls, missing: controls.filter((_, i) => !reached.has(i)), hidden: [...hidden] };
}
