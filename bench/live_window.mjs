// Cost of the live pages' polling in the real window (bench/live_window.sh), with the store full:
// 300 permission requests (150 pending, each with a ticking countdown), 100 integrations and 2000
// observations (KORVANE_LIVE_STORE=small for a typical store). For each live page it reports
//   - the bridge round trip of get_live_snapshot as the page sees it (postMessage to answer),
//   - the time in the page per refresh: from the answer to the committed DOM change and to the
//     next frame (parse, React render and commit),
//   - the longest stretch the main thread was busy while the page was polling,
//   - a click's latency while polling (event creation to the next frame), next to the same click
//     on a page that does not poll,
// and for the AI permissions page the forced style and layout cost of what a refresh and a
// countdown tick change.
// Drives the window through the end-to-end harness (tests/e2e/harness.js).
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdtempSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { invoke, removeDir, startKorvane } from '../tests/e2e/harness.js';
import { By } from '../tests/e2e/node_modules/selenium-webdriver/index.js';

const SECONDS_PER_PAGE = Number(process.env.KORVANE_LIVE_SECONDS ?? 30);
// "full" (the default): the sizes above; "small": a typical day, 6 requests (3 pending), 10
// integrations and 50 observations.
const SMALL = process.env.KORVANE_LIVE_STORE === 'small';
const SIZES = SMALL
  ? { retired: 5, active: 5, requests: 6, observations: 50 }
  : { retired: 50, active: 50, requests: 300, observations: 2000 };
const CLICKS = Number(process.env.KORVANE_LIVE_CLICKS ?? 25);

function stats(values) {
  if (values.length === 0) return 'n=0';
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  const f = (v) => v.toFixed(1);
  return `n=${sorted.length} p50=${f(at(0.5))} p95=${f(at(0.95))} max=${f(sorted[sorted.length - 1])} ms`;
}

// ---- filling the store through the real paths (bridge and HTTP), observations by SQL ----

async function fill(driver, dataHome, folder) {
  await invoke(driver, 'save_settings', {
    settings: {
      protectedFolders: [folder],
      trustedApplications: [],
      blockedApplications: [],
      protectionLevel: 'balanced',
    },
  });
  await invoke(driver, 'set_integration_service', { enabled: true });
  const endpoint = (await invoke(driver, 'get_live_snapshot')).broker.address;
  // 100 integrations: 50 revoked, 50 active (the most the broker keeps active at once).
  for (let i = 0; i < SIZES.retired; i++) {
    const { client } = await invoke(driver, 'enroll_integration', { name: `Retired agent ${i}` });
    await invoke(driver, 'revoke_integration', { id: client.id });
  }
  const tokens = [];
  for (let i = 0; i < SIZES.active; i++)
    tokens.push((await invoke(driver, 'enroll_integration', { name: `Agent ${i}` })).token);
  // 300 requests inside the protected folder: all wait for the user; every other one is blocked
  // so that fewer than 256 stay active.
  const kinds = ['read_file', 'modify_files', 'delete_files'];
  for (let i = 0; i < SIZES.requests; i++) {
    const response = await fetch(`${endpoint}/v1/requests`, {
      method: 'POST',
      headers: { authorization: `Bearer ${tokens[i % tokens.length]}`, 'content-type': 'application/json' },
      body: JSON.stringify({
        requestId: randomUUID(),
        kind: kinds[i % 3],
        resource: path.join(folder, `quarter-${i}`, 'ledger.xlsx'),
        fileCount: 1 + (i % 7),
      }),
    });
    const request = await response.json();
    if (response.status !== 200) throw new Error(`submit ${i}: ${response.status} ${JSON.stringify(request)}`);
    if (i % 2 === 1) await invoke(driver, 'decide_permission', { id: request.id, choice: 'BLOCK' });
  }
  // 2000 observations, as the monitor stores them.
  const db = path.join(dataHome, 'com.korvane.desktop', 'protection.db');
  const explanation =
    'Observed after the filesystem notification; actor unknown. 1 distinct paths of this operation type in the last 10 seconds (bounded window). Resource is inside a user-protected folder. Nothing was prevented.';
  execFileSync('sqlite3', [
    '-cmd',
    '.timeout 5000',
    db,
    `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < ${SIZES.observations})
     INSERT INTO observations(timestamp, payload)
     SELECT '2026-12-16T09:00:00+00:00',
            json_object('timestamp','2026-12-16T09:00:00+00:00','category','file_changed',
                        'resource','${folder}/report-' || i || '.xlsx','actor',NULL,'risk','DANGEROUS',
                        'explanation','${explanation}')
     FROM n;`,
  ]);
  const live = await invoke(driver, 'get_live_snapshot');
  const pending = live.requests.filter((r) => r.state === 'pending').length;
  console.log(
    `store (${SMALL ? 'small' : 'full'}): ${live.requests.length} requests (${pending} pending), ${live.clients.length} integrations, ` +
      `${live.observations.length} observations in the snapshot`,
  );
}

// ---- probes installed in the page ----

const INSTALL = `
  if (window.__live) return;
  const live = { refreshes: [], clicks: [], gaps: [] };
  window.__live = live;
  const handler = window.webkit.messageHandlers.korvane;
  const post = handler.postMessage;
  handler.postMessage = function (message) {
    const t0 = performance.now();
    const answer = post.call(handler, message);
    if (typeof message === 'string' && message.includes('"get_live_snapshot"')) {
      answer.then((text) => {
        live.refreshes.push({ t0, t1: performance.now(), bytes: String(text).length, commit: null, frame: null });
      }, () => {});
    }
    return answer;
  };
  new MutationObserver(() => {
    const now = performance.now();
    for (const r of live.refreshes) {
      if (r.commit === null && now >= r.t1 && now - r.t1 < 1000) {
        r.commit = now;
        requestAnimationFrame(() => { r.frame = performance.now(); });
      }
    }
  }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  const onInput = (event) => {
    const created = event.timeStamp;
    const handled = performance.now();
    requestAnimationFrame(() => live.clicks.push({ queued: handled - created, toFrame: performance.now() - created }));
  };
  document.addEventListener('click', onInput, true);
  // Main-thread gaps: a message loop that notes every turn that came late.
  const channel = new MessageChannel();
  let last = performance.now();
  channel.port1.onmessage = () => {
    const now = performance.now();
    if (now - last > 8) live.gaps.push(now - last);
    last = now;
    setTimeout(() => channel.port2.postMessage(0), 0);
  };
  channel.port2.postMessage(0);
`;

async function take(driver) {
  return driver.executeScript(`const l = window.__live; const out = JSON.parse(JSON.stringify(l));
    l.refreshes.length = 0; l.clicks.length = 0; l.gaps.length = 0; return out;`);
}

async function open(driver, slug, readyCss) {
  await driver.findElement(By.css(`[data-testid="nav-${slug}"]`)).click();
  const deadline = Date.now() + 30000;
  while ((await driver.findElements(By.css(readyCss))).length === 0) {
    if (Date.now() > deadline) throw new Error(`${slug} did not show ${readyCss}`);
    await sleep(100);
  }
}

/** Clicks a harmless element every ~0.7 s (so that some clicks land during refreshes). */
async function clicks(driver, css, n) {
  for (let i = 0; i < n; i++) {
    const target = (await driver.findElements(By.css(css)))[0];
    if (target) await target.click().catch(() => {});
    await sleep(500 + Math.random() * 400);
  }
}

async function bridgeRoundTrips(driver, n) {
  return driver.executeAsyncScript(
    `const [n, done] = arguments; const handler = window.webkit.messageHandlers.korvane; const times = [];
     (async () => { for (let i = 0; i < n; i++) { const t0 = performance.now();
       await handler.postMessage(JSON.stringify({ cmd: 'get_live_snapshot', args: {} })); times.push(performance.now() - t0); }
       done(times); })();`,
    n,
  );
}

async function measurePage(driver, name, slug, readyCss, clickCss) {
  await open(driver, slug, readyCss);
  await sleep(1500);
  await take(driver);
  const until = Date.now() + SECONDS_PER_PAGE * 1000;
  await clicks(driver, clickCss, CLICKS);
  while (Date.now() < until) await sleep(250);
  await sleep(200);
  const m = await take(driver);
  const refreshes = m.refreshes.filter((r) => r.commit !== null && r.frame !== null);
  console.log(
    `\n${name} (${m.refreshes.length} refreshes in ${SECONDS_PER_PAGE}+ s, answer ${m.refreshes[0]?.bytes ?? 0} bytes)`,
  );
  console.log(`  bridge round trip (page's refresh)   ${stats(m.refreshes.map((r) => r.t1 - r.t0))}`);
  console.log(`  answer -> DOM committed               ${stats(refreshes.map((r) => r.commit - r.t1))}`);
  console.log(`  answer -> next frame                  ${stats(refreshes.map((r) => r.frame - r.t1))}`);
  console.log(`  main-thread gaps > 8 ms               ${stats(m.gaps)}`);
  console.log(`  click: event -> handler (queued)      ${stats(m.clicks.map((c) => c.queued))}`);
  console.log(`  click: event -> next frame            ${stats(m.clicks.map((c) => c.toFrame))}`);
}

/**
 * Where the time goes on the AI permissions page: the style and layout work of what one refresh
 * and one countdown tick change, each forced synchronously (median of 5).
 */
async function layoutProbes(driver) {
  const out = await driver.executeScript(`
    const median = (fn) => { const t = []; for (let i = 0; i < 5; i++) { const t0 = performance.now(); fn(); t.push(performance.now() - t0); }
      return t.sort((a, b) => a - b)[2]; };
    const buttons = [...document.querySelectorAll('.request-decision button')];
    const timers = [...document.querySelectorAll('[data-testid="request-countdown"]')];
    const flip = () => { buttons.forEach((b) => { b.disabled = !b.disabled; }); document.body.offsetHeight; };
    const tick = () => { timers.forEach((t) => { t.firstChild.data = t.firstChild.data.endsWith(' ') ? t.firstChild.data.trim() : t.firstChild.data + ' '; }); document.body.offsetHeight; };
    const result = { buttons: buttons.length, timers: timers.length, nodes: document.getElementsByTagName('*').length,
                     flip: median(flip), tick: median(tick) };
    const plain = document.createElement('style');
    plain.textContent = '.btn:disabled { opacity: 1 !important; }';
    document.head.appendChild(plain);
    document.body.offsetHeight;
    result.flipWithoutOpacity = median(flip); // ten flips in all: the buttons are as they were
    plain.remove();
    return result;`);
  console.log(`  layout: ${out.nodes} elements, ${out.buttons} decision buttons, ${out.timers} countdowns`);
  console.log(`    disabled flip of the decision buttons + layout   ${out.flip.toFixed(1)} ms (median of 5)`);
  console.log(`    the same without the disabled opacity             ${out.flipWithoutOpacity.toFixed(1)} ms`);
  console.log(`    countdown texts changed + layout                  ${out.tick.toFixed(1)} ms`);
}

async function measureBaseline(driver) {
  await open(driver, 'settings', '[data-testid="page-title"]');
  await sleep(1000);
  await take(driver);
  await clicks(driver, '[data-testid="page-title"]', CLICKS);
  const m = await take(driver);
  console.log(`\nSettings (no polling), baseline`);
  console.log(`  click: event -> handler (queued)      ${stats(m.clicks.map((c) => c.queued))}`);
  console.log(`  click: event -> next frame            ${stats(m.clicks.map((c) => c.toFrame))}`);
  console.log(`  main-thread gaps > 8 ms               ${stats(m.gaps)}`);
}

const folder = mkdtempSync(path.join(os.tmpdir(), 'korvane-live-bench-'));
const app = await startKorvane();
try {
  const { driver } = app;
  await driver.manage().setTimeouts({ script: 120000, implicit: 0 });
  await fill(driver, app.dataHome, folder);
  await driver.executeScript(INSTALL);
  console.log(`get_live_snapshot bridge round trip, called back to back: ${stats(await bridgeRoundTrips(driver, 30))}`);
  await measureBaseline(driver);
  await measurePage(
    driver,
    'AI permissions',
    'ai-permissions',
    'article[data-testid="permission-request"]',
    '[data-testid="requests-panel"] h2',
  );
  await layoutProbes(driver);
  await measurePage(
    driver,
    'Live activity',
    'live-activity',
    'article[data-testid="observation"]',
    '[data-testid="observations-panel"] h2',
  );
  await measurePage(driver, 'Home', 'home', '[data-testid="missions-done"]', '[data-testid="home-missions"] h2');
} finally {
  await app.stop();
  removeDir(app.dataHome);
  removeDir(folder);
}
