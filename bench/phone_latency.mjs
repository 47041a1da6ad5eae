// Phone approval latency with every real part (bench/phone_latency.sh): korvane-relay over TLS on
// loopback, the desktop window, the phone web app in headless Chromium, the SDK's command line.
// For each round one protected read is submitted and allowed on the phone; it reports
//   - submit → visible: from the request's creation in the broker (its createdAt) to the moment
//     the phone's page shows it (a MutationObserver in the page notes the time),
//   - allow → exit: from the click on "Allow once" (noted in the page) to the command line's exit,
// with the tick interval (2500 ms) that bounds both: the desktop forwards on its next tick and
// reads the decision on the one after the phone sent it, and the phone fetches on its own ticks.
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { permit, until } from '../tests/e2e/common.js';
import { invoke } from '../tests/e2e/harness.js';
import { pairDevices, startPhoneWorld } from '../tests/e2e/relayHarness.js';

const TICK = 2500;
const ROUNDS = Number(process.env.KORVANE_PHONE_ROUNDS ?? 8);

// Installed once: notes when the page first shows the awaited resource and when "Allow once" is
// clicked, and counts how often the phone fell back to "Computer disconnected".
const WATCH = `
  window.__drops = 0;
  const check = () => {
    const gone = !!document.querySelector('[data-testid="phone-disconnected"]');
    if (gone && !window.__wasGone) window.__drops += 1;
    window.__wasGone = gone;
    const el = document.querySelector('[data-testid="request-resource"]');
    if (window.__target && !window.__seen && el && el.textContent === window.__target) window.__seen = Date.now();
  };
  document.addEventListener('click', (event) => {
    if (!window.__clicked && event.target.closest('[data-testid="allow-once"]')) window.__clicked = Date.now();
  }, { capture: true });
  new MutationObserver(check).observe(document.body, { subtree: true, childList: true, characterData: true });`;
const AWAIT = `window.__target = arguments[0]; window.__seen = null; window.__clicked = null;`;

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { min: sorted[0], median: at(0.5), p95: at(0.95), max: sorted[sorted.length - 1] };
}

const line = (name, s) =>
  `${name.padEnd(18)} min ${String(s.min).padStart(5)} ms (${(s.min / TICK).toFixed(2)} ticks)` +
  `  median ${String(s.median).padStart(5)} ms (${(s.median / TICK).toFixed(2)} ticks)` +
  `  p95 ${String(s.p95).padStart(5)} ms (${(s.p95 / TICK).toFixed(2)} ticks)` +
  `  max ${String(s.max).padStart(5)} ms (${(s.max / TICK).toFixed(2)} ticks)`;

const world = await startPhoneWorld();
try {
  const { desktop, phone, folder, env } = world;
  const paired = await pairDevices(world);
  if (paired.phoneCode !== paired.desktopCode) throw new Error('the verification codes differ');
  await phone.executeScript(WATCH);
  const visible = [];
  const allowed = [];
  for (let round = 0; round < ROUNDS; round += 1) {
    const resource = path.join(folder, `round-${round}.txt`);
    await phone.executeScript(AWAIT, resource);
    const { exited } = permit(['read_file', resource, '--count', '1'], env);
    const request = await until(
      async () => {
        const live = await invoke(desktop, 'get_live_snapshot');
        return live.requests.find((r) => r.attempt.resource === resource);
      },
      'the request on the desktop',
      30000,
      50,
    );
    const seen = await until(() => phone.executeScript('return window.__seen'), 'the request on the phone', 30000, 50);
    // Let the phases drift against each other from round to round.
    await sleep(Math.floor(Math.random() * TICK));
    // The request can drop off the phone for a moment when a snapshot arrives late (over 7 s old
    // means disconnected); click once it is back.
    await until(
      () =>
        phone.executeScript(`const b = document.querySelector('[data-testid="allow-once"]');
          if (!b || b.disabled) return false; b.click(); return true;`),
      'the Allow once button',
      30000,
      50,
    );
    const { code, at } = await exited;
    if (code !== 0) throw new Error(`round ${round}: the command line exited ${code}`);
    const clicked = await phone.executeScript('return window.__clicked');
    visible.push(seen - Date.parse(request.createdAt));
    allowed.push(at - clicked);
  }
  console.log(`phone approval latency over the relay on loopback, ${ROUNDS} rounds, tick ${TICK} ms`);
  console.log(line('submit → visible', stats(visible)));
  console.log(line('allow → exit', stats(allowed)));
  const drops = await phone.executeScript('return window.__drops');
  console.log(`phone showed "Computer disconnected" ${drops} time(s) while paired (no snapshot for 7 s)`);
} finally {
  await world.stop();
}
