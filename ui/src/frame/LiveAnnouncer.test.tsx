// What the live pages announce politely: each new pending request and monitoring problem once.
import { describe, expect, it } from 'vitest';
import { arrivals, seenIn } from './LiveAnnouncer';
import { makeRequest, makeSnapshot } from '../testing/liveFixtures';

const waiting = makeRequest({ kind: 'delete_files', agent: 'Build agent' });
const before = makeSnapshot({ requests: [waiting], monitor: { errors: ['Folder is missing or inaccessible: /a'] } });

describe('arrivals', () => {
  it.each([
    [
      'nothing new',
      makeSnapshot({ requests: [waiting], monitor: { errors: ['Folder is missing or inaccessible: /a'] } }),
      '',
    ],
    [
      'one new pending request',
      makeSnapshot({ requests: [makeRequest({ kind: 'shell', agent: 'Terminal agent' }), waiting] }),
      'New permission request: Run a shell command by Terminal agent.',
    ],
    [
      'two at once',
      makeSnapshot({ requests: [makeRequest(), makeRequest(), waiting] }),
      '2 new permission requests awaiting review.',
    ],
    ['a new request that is not pending', makeSnapshot({ requests: [makeRequest({ state: 'ready' }), waiting] }), ''],
    ['a request decided meanwhile', makeSnapshot({ requests: [{ ...waiting, state: 'denied' }] }), ''],
    [
      'a new monitor error, and the old one again',
      makeSnapshot({
        monitor: { errors: ['Folder is missing or inaccessible: /a', 'Folder watcher error: overflow'] },
      }),
      'Monitoring problem: Folder watcher error: overflow',
    ],
    [
      'the same sentence a second time',
      makeSnapshot({
        monitor: { errors: ['Folder is missing or inaccessible: /a', 'Folder is missing or inaccessible: /a'] },
      }),
      'Monitoring problem: Folder is missing or inaccessible: /a',
    ],
    [
      'notifications dropped for the first time',
      makeSnapshot({ monitor: { errors: ['Folder is missing or inaccessible: /a'], droppedEvents: 12 } }),
      '12 notifications were dropped. Observations are incomplete.',
    ],
  ])('%s', (_name, now, expected) => {
    expect(arrivals(seenIn(before), now, { requests: true, monitor: true })).toBe(expected);
  });

  it('says only what the page is about', () => {
    const now = makeSnapshot({
      requests: [makeRequest(), waiting],
      monitor: { errors: ['x', 'Folder is missing or inaccessible: /a'] },
    });
    expect(arrivals(seenIn(before), now, { requests: true })).toBe('New permission request: Read a file by Agent.');
    expect(arrivals(seenIn(before), now, { monitor: true })).toBe('Monitoring problem: x');
  });

  it('does not repeat a dropped count that only grows', () => {
    const dropped = makeSnapshot({ monitor: { droppedEvents: 3 } });
    expect(arrivals(seenIn(dropped), makeSnapshot({ monitor: { droppedEvents: 9 } }), { monitor: true })).toBe('');
  });
});
