// Practice history at scale in the real window (bench/live_window.sh with KORVANE_WINDOW_PART=practice,
// or bench/practice_window.sh): for 10 000 and 100 000 stored events it reports, with the CPU the
// application and its web process used for each (steadier than wall time on a busy machine)
//   - the get_snapshot bridge round trip and the size of its answer,
//   - click -> next frame for opening Practice history, for "Run simulation" on it (the click
//     that brings a whole new snapshot) and for opening an event's dialog,
//   - a broker round trip (GET /v1/requests/{id} on loopback) issued while a snapshot is under
//     way, next to the same request with nothing else running.
import { mkdtempSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { randomUUID } from 'node:crypto';
import { invoke, removeDir, startKorvane } from '../tests/e2e/harness.js';
import { fillHistory } from '../tests/e2e/history.js';
import { By, until } from '../tests/e2e/node_modules/selenium-webdriver/index.js';
import { appCpu, appPid, cpuSince } from './process_cpu.mjs';

const SIZES = (process.env.KORVANE_PRACTICE_EVENTS ?? '10000,100000').split(',').map(Number);
const REPEATS = Number(process.env.KORVANE_PRACTICE_REPEATS ?? 5);

// Median CPU of several readings, application process / web process.
function cpuStats(values) {
  if (values.length === 0) return '';
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  return `, CPU p50 ${median(values.map((v) => v.ui))} ms app + ${median(values.map((v) => v.web))} ms web`;
}

function stats(values) {
  if (values.length === 0) return 'n=0';
  const sorted = [...values].sort((a, b) => a - b);
  const f = (v) => v.toFixed(1);
  return `n=${sorted.length} p50=${f(sorted[Math.floor(sorted.length / 2)])} max=${f(sorted[sorted.length - 1])} ms`;
}

// Clicks `css` and reports the time from the click to the first frame after `changed()` holds.
const CLICK_TO_FRAME = `
  const [css, watch, done] = arguments;
  const target = document.querySelector(css);
  const before = document.querySelector(watch)?.textContent ?? null;
  const t0 = performance.now();
  const check = () => {
    const now = document.querySelector(watch)?.textContent ?? null;
    if (now === null || now === before) return false;
    observer.disconnect();
    const commit = performance.now() - t0;
    requestAnimationFrame(() => done({ commit, frame: performance.now() - t0 }));
    return true;
  };
  const observer = new MutationObserver(check);
  observer.observe(document.body, { subtree: true, childList: true, characterData: true });
  target.click();`;

async function clickToFrame(driver, css, watch) {
  return driver.executeAsyncScript(CLICK_TO_FRAME, css, watch);
}

async function brokerRoundTrip(url, token) {
  const t0 = performance.now();
  const response = await fetch(url, { headers: { authorization: `Bearer ${token}` } });
  await response.text();
  return performance.now() - t0;
}

async function measure(total) {
  const folder = mkdtempSync(path.join(os.tmpdir(), 'korvane-practice-bench-'));
  const app = await startKorvane();
  try {
    const { driver } = app;
    await driver.manage().setTimeouts({ script: 300000, implicit: 0 });
    await driver.wait(until.elementLocated(By.css('[data-testid="nav-practice-history"]')), 10000);
    await invoke(driver, 'run_simulation');
    // The last of the page's runs below brings the history to exactly `total` events.
    fillHistory(app.dataHome, total - 15 - 15 * REPEATS);

    // One pending request to ask the broker about.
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
    const { token } = await invoke(driver, 'enroll_integration', { name: 'Bench agent' });
    const submitted = await fetch(`${endpoint}/v1/requests`, {
      method: 'POST',
      headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
      body: JSON.stringify({
        requestId: randomUUID(),
        kind: 'read_file',
        resource: path.join(folder, 'a.txt'),
        fileCount: 1,
      }),
    }).then((r) => r.json());
    const requestUrl = `${endpoint}/v1/requests/${submitted.id}`;
    const pid = appPid(app.dataHome);
    const cpu = () => appCpu(pid);

    // Open Practice history, then bring the whole history with the page's own button.
    let before = cpu();
    const open = await clickToFrame(driver, '[data-testid="nav-practice-history"]', '[data-testid="page-title"]');
    const openCpu = cpuSince(before, cpu());
    const runs = [];
    const runCpu = [];
    for (let i = 0; i < REPEATS; i++) {
      before = cpu();
      runs.push(await clickToFrame(driver, '[data-testid="run-simulation"]', '[data-testid="history-count"]'));
      runCpu.push(cpuSince(before, cpu()));
      await sleep(300);
    }
    const count = await driver.findElement(By.css('[data-testid="history-count"]')).getText();
    const rows = (await driver.findElements(By.css('.history li[aria-posinset]'))).length;

    const dialogs = [];
    for (let i = 0; i < REPEATS; i++) {
      dialogs.push(
        await driver.executeAsyncScript(`
          const done = arguments[0];
          const row = document.querySelector('.history li[aria-posinset] button');
          const t0 = performance.now();
          const observer = new MutationObserver(() => {
            if (!document.querySelector('[data-testid="event-dialog"]')) return;
            observer.disconnect();
            requestAnimationFrame(() => done({ frame: performance.now() - t0 }));
          });
          observer.observe(document.body, { subtree: true, childList: true });
          row.click();`),
      );
      await driver.executeScript(
        `document.querySelector('[data-testid="event-dialog"] button[aria-label="Close event details"]')?.click()`,
      );
      await sleep(200);
    }

    // The bridge round trip of get_snapshot as the page sees it, and its answer's size; then the
    // page's JSON.parse of that answer.
    const snapshots = [];
    const snapshotCpu = [];
    const parses = [];
    for (let i = 0; i < REPEATS; i++) {
      before = cpu();
      snapshots.push(
        await driver.executeAsyncScript(`
          const done = arguments[0]; const t0 = performance.now();
          window.webkit.messageHandlers.korvane.postMessage(JSON.stringify({ cmd: 'get_snapshot', args: {} }))
            .then((text) => { window.__answer = text; done({ ms: performance.now() - t0, bytes: String(text).length }); });`),
      );
      snapshotCpu.push(cpuSince(before, cpu()));
      parses.push(
        await driver.executeScript(
          'const t0 = performance.now(); JSON.parse(window.__answer); window.__answer = null; return performance.now() - t0;',
        ),
      );
    }

    // The broker alone, then issued 0, 25, 50, 100 and 200 ms after a get_snapshot left the page.
    const quiet = [];
    for (let i = 0; i < 10; i++) quiet.push(await brokerRoundTrip(requestUrl, token));
    const during = [];
    for (const delay of [0, 25, 50, 100, 200]) {
      await driver.executeScript(
        `window.__snap = window.webkit.messageHandlers.korvane.postMessage(JSON.stringify({ cmd: 'get_snapshot', args: {} }));`,
      );
      await sleep(delay);
      during.push(await brokerRoundTrip(requestUrl, token));
      await driver.executeAsyncScript('const done = arguments[0]; window.__snap.then(() => done(), () => done());');
    }

    console.log(`\nPractice history, ${count} (${rows} rows in the page)`);
    console.log(
      `  get_snapshot bridge round trip        ${stats(snapshots.map((s) => s.ms))}${cpuStats(snapshotCpu)}, answer ${(snapshots[0].bytes / 1048576).toFixed(1)} MiB`,
    );
    console.log(`  JSON.parse of that answer in the page ${stats(parses)}`);
    console.log(`  click -> next frame, open the page    ${open.frame.toFixed(1)} ms${cpuStats([openCpu])}`);
    console.log(`  click -> next frame, Run simulation   ${stats(runs.map((r) => r.frame))}${cpuStats(runCpu)}`);
    console.log(`  click -> next frame, event dialog     ${stats(dialogs.map((d) => d.frame))}`);
    console.log(`  broker round trip, alone              ${stats(quiet)}`);
    console.log(`  broker round trip, during a snapshot  ${stats(during)}`);
  } finally {
    await app.stop();
    removeDir(app.dataHome);
    removeDir(folder);
  }
}

for (const total of SIZES) await measure(total);
