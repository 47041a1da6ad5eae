// Accessibility audit with axe-core inside any page a selenium-webdriver session drives (the
// desktop window under WebKitWebDriver, the phone web app under chromedriver). The engine is
// injected through the driver, so the page's content security policy needs no exception.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const AXE_SOURCE = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

/** The rules every page must pass: WCAG 2.0–2.2 A and AA, and axe's best practices. */
export const AXE_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa', 'best-practice'];

async function inject(driver) {
  const present = await driver.executeScript('return typeof window.axe === "object";');
  if (!present) await driver.executeScript(AXE_SOURCE);
}

/**
 * Findings that are not faults, each for one rule on the elements a selector matches only.
 *
 * A practice event row is one button spanning the row; its name for assistive technology is the
 * short "{kind} by {agent}: {risk}", which starts with the visible kind label, while the row also
 * shows the resource, outcome and time. axe's label-in-name check wants the whole visible text
 * inside the name, which a row-sized button can never satisfy without reading every detail aloud.
 */
export const KNOWN_EXCEPTIONS = [{ rule: 'label-content-name-mismatch', selector: 'button.event-row' }];

/**
 * Runs axe on the document (or on the elements `include` selects) and resolves with its
 * violations as plain objects: { id, impact, help, nodes: [{ target, html, summary }] }.
 * Nodes listed in `exceptions` are left out.
 */
export async function axeViolations(driver, { include, exclude, tags = AXE_TAGS, exceptions = KNOWN_EXCEPTIONS } = {}) {
  await inject(driver);
  const outcome = await driver.executeAsyncScript(
    `const [include, exclude, tags, exceptions, done] = arguments;
     const context = include ? { include: [include], exclude: exclude ? [exclude] : [] } : exclude ? { exclude: [exclude] } : document;
     const excepted = (rule, node) =>
       exceptions.some((e) => e.rule === rule && node.element instanceof Element && node.element.matches(e.selector));
     // Colours caught halfway through a transition (a button coming back from its disabled look)
     // are not what the user reads: let finite animations end first.
     // Two frames first, so that a change just committed has started its transition.
     const frames = new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
     const ended = () => {
       const running = document.getAnimations ? document.getAnimations() : [];
       const ending = running.filter((a) => a.effect && a.effect.getComputedTiming().endTime !== Infinity);
       return Promise.all(ending.map((a) => a.finished.catch(() => {})));
     };
     frames
       .then(ended)
       .then(() => window.axe.run(context, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'], elementRef: true }))
       .then(
         (r) => done({ ok: true, violations: r.violations
           .map((v) => ({
             id: v.id, impact: v.impact, help: v.help,
             nodes: v.nodes
               .filter((n) => !excepted(v.id, n))
               .map((n) => ({ target: n.target.join(' '), html: n.html, summary: n.failureSummary })),
           }))
           .filter((v) => v.nodes.length > 0) }),
         (e) => done({ ok: false, error: String(e && e.message) }),
       );`,
    include ?? null,
    exclude ?? null,
    tags,
    exceptions,
  );
  if (!outcome.ok) throw new Error(`axe could not run: ${outcome.error}`);
  return outcome.violations;
}

/** One readable paragraph per violation: the rule, its impact, and every element it names. */
export function describeViolations(violations) {
  return violations
    .map((v) => {
      const nodes = v.nodes
        .map(
          (n) =>
            `    ${n.target}\n      ${n.html.replace(/\s+/g, ' ').slice(0, 240)}\n      ${(n.summary ?? '').replace(/\s+/g, ' ')}`,
        )
        .join('\n');
      return `  ${v.id} (${v.impact}): ${v.help}\n${nodes}`;
    })
    .join('\n');
}

/** Fails with every rule and element when axe finds anything in the page as it is now. */
export async function assertAccessible(driver, where, options) {
  const violations = await axeViolations(driver, options);
  if (violations.length > 0) {
    throw new Error(`Accessibility violations on ${where}:\n${describeViolations(violations)}`);
  }
}
