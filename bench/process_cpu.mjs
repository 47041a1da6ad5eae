// CPU time used by the running application, its web process included, read from /proc: on a
// shared, busy machine the CPU a click costs is steadier than the wall time it takes.
import { readdirSync, readFileSync } from 'node:fs';

const MS_PER_TICK = 10; // USER_HZ is 100 on Linux

function processes() {
  const all = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const text = readFileSync(`/proc/${name}/stat`, 'utf8');
      const end = text.lastIndexOf(')');
      const fields = text.slice(end + 2).split(' ');
      all.push({
        pid: Number(name),
        comm: text.slice(text.indexOf('(') + 1, end),
        ppid: Number(fields[1]),
        ms: (Number(fields[11]) + Number(fields[12])) * MS_PER_TICK,
      });
    } catch {
      // the process ended while listed
    }
  }
  return all;
}

/** The pid of the application started with `dataHome` (its XDG_DATA_HOME) by the WebDriver. */
export function appPid(dataHome) {
  const all = processes();
  const drivers = new Set(all.filter((p) => p.comm === 'WebKitWebDriver').map((p) => p.pid));
  for (const p of all) {
    if (!drivers.has(p.ppid)) continue;
    try {
      if (readFileSync(`/proc/${p.pid}/environ`, 'latin1').includes(`XDG_DATA_HOME=${dataHome}\0`)) return p.pid;
    } catch {
      // not ours to read, or gone
    }
  }
  throw new Error('The application process was not found.');
}

/** CPU milliseconds used so far: `ui` by the application process, `web` by everything it started. */
export function appCpu(pid) {
  const all = processes();
  const tree = new Set([pid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const p of all)
      if (!tree.has(p.pid) && tree.has(p.ppid)) {
        tree.add(p.pid);
        grew = true;
      }
  }
  let ui = 0;
  let web = 0;
  for (const p of all) {
    if (p.pid === pid) ui += p.ms;
    else if (tree.has(p.pid)) web += p.ms;
  }
  return { ui, web };
}

/** The CPU used between two appCpu readings. */
export function cpuSince(before, after) {
  return { ui: after.ui - before.ui, web: after.web - before.web };
}
