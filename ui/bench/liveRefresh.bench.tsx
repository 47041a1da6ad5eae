// Cost of one live refresh inside the page: the snapshot's JSON text is parsed (as the command
// client does), stored, and the page re-rendered and committed. Snapshot: 300 requests (a third
// pending), 100 clients, 2000 observations. Run with `npx vitest bench --run bench/`.
// Figures are for jsdom with React's development build, an upper bound for the webview: the
// "changed" variants alternate two snapshots whose request states all differ, and "every
// observation new" replaces all 2000 observation rows on each refresh (the worst case).
import type { ReactElement } from 'react';
import { act, fireEvent, render } from '@testing-library/react';
import { bench, describe } from 'vitest';
import { makeClient, makeObservation, makeProcess, makeRequest, makeSnapshot } from '../src/testing/liveFixtures';
import type { LiveSnapshot, RequestState } from '../src/frame/liveTypes';
import type { ActionKind } from '../src/frame/types';

import { AiPermissions } from '../src/pages/AiPermissions';
import { LiveActivity } from '../src/pages/LiveActivity';
import { Home } from '../src/pages/Home';

const KINDS: ActionKind[] = [
  'read_file',
  'delete_files',
  'modify_files',
  'shell',
  'launch_executable',
  'outbound_transfer',
];
const STATES: RequestState[] = ['pending', 'ready', 'denied', 'expired', 'consumed', 'pending'];
const CATEGORIES = ['file_created', 'file_changed', 'file_removed', 'process_seen', 'process_exited'] as const;

function bigSnapshot(round: number): LiveSnapshot {
  return makeSnapshot({
    monitor: {
      running: true,
      watchedFolders: ['/Users/me/Finance', '/Users/me/Personal'],
      processes: Array.from({ length: 5 }, (_, i) => makeProcess({ pid: 100 + i })),
      lastScan: new Date(1797411600000 + round * 2000).toISOString(),
    },
    broker: { running: true, address: 'http://127.0.0.1:41234' },
    clients: Array.from({ length: 100 }, (_, i) =>
      makeClient({ id: `client-${i}`, name: `Agent ${i}`, revoked: i % 7 === 0 }),
    ),
    requests: Array.from({ length: 300 }, (_, i) =>
      makeRequest({
        id: `request-${i}`,
        kind: KINDS[i % KINDS.length],
        state: STATES[(i + round) % STATES.length],
        resource: KINDS[i % KINDS.length].endsWith('files') ? `/Users/me/Finance/file-${i}.csv` : undefined,
        expiresAt: 1797411600000 + 120000 + i * 1000,
      }),
    ),
    observations: Array.from({ length: 2000 }, (_, i) =>
      makeObservation({
        timestamp: new Date(1797411600000 - (i + round) * 1000).toISOString(),
        category: CATEGORIES[i % CATEGORIES.length],
        resource: `/Users/me/Finance/report-${i + round}.xlsx`,
        actor: i % 5 === 3 ? makeProcess({ pid: 100 + (i % 5) }) : null,
      }),
    ),
    allowRuleCount: round % 2,
  });
}

/**
 * A desktop bridge that answers get_live_snapshot with prepared JSON text, as the shell does; the
 * command client parses it. `answered` settles once the latest answer has been parsed and stored.
 */
function preparedCore(texts: string[]) {
  let next = 0;
  let pending: Promise<unknown> = Promise.resolve();
  const install = () => {
    window.webkit = {
      messageHandlers: {
        korvane: {
          postMessage: (message: string) => {
            const { cmd } = JSON.parse(message) as { cmd: string };
            const text = cmd === 'get_live_snapshot' ? texts[next++ % texts.length] : 'null';
            const answer = Promise.resolve(text);
            // The client's parse and the page's state update follow the answer within a task.
            pending = answer.then(() => new Promise((resolve) => setTimeout(resolve, 0)));
            return answer;
          },
        },
      },
    };
  };
  return { install, answered: () => pending };
}

async function refreshOnce(answered: () => Promise<unknown>) {
  await act(async () => {
    fireEvent.click(refreshButton());
    await answered();
  });
}

let mounted: { name: string; unmount(): void } | null = null;

/** Mounts the page once per benchmark (hooks such as beforeAll do not run in bench mode). */
async function mountOnce(name: string, page: () => ReactElement, answered: () => Promise<unknown>) {
  if (mounted?.name === name) return;
  mounted?.unmount();
  const view = render(page());
  mounted = { name, unmount: () => view.unmount() };
  await act(async () => {
    await answered();
  });
  refreshButton();
}

/** A plain selector: role queries over thousands of nodes would dominate the measurement. */
function refreshButton(): HTMLButtonElement {
  const button = document.querySelector<HTMLButtonElement>('.live-refresh-line button');
  if (!button) throw new Error('The page shows no refresh button.');
  return button;
}

function pageBench(name: string, page: () => ReactElement, texts: string[]) {
  describe(name, () => {
    const { install, answered } = preparedCore(texts);
    bench(
      'one refresh',
      async () => {
        install();
        await mountOnce(name, page, answered);
        await refreshOnce(answered);
      },
      { time: 3000, warmupTime: 500 },
    );
  });
}

const same = [JSON.stringify(bigSnapshot(0))];
const changing = [JSON.stringify(bigSnapshot(0)), JSON.stringify(bigSnapshot(1))];
const noop = () => {};

pageBench('AI permissions, unchanged data', () => <AiPermissions core={{} as never} navigate={noop} />, same);
pageBench('AI permissions, changed data', () => <AiPermissions core={{} as never} navigate={noop} />, changing);
pageBench('Live activity, unchanged data', () => <LiveActivity core={{} as never} navigate={noop} />, same);
pageBench('Live activity, every observation new', () => <LiveActivity core={{} as never} navigate={noop} />, changing);

describe('Home', () => {
  // Home has no refresh button: measure one mount-to-snapshot render with the same data.
  bench(
    'first snapshot render',
    async () => {
      mounted?.unmount();
      mounted = null;
      const { install, answered } = preparedCore(same);
      install();
      const view = render(<Home core={{} as never} navigate={noop} />);
      await act(async () => {
        await answered();
      });
      view.unmount();
    },
    { time: 2000, warmupTime: 300 },
  );
});
