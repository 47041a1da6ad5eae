import { act, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { App } from '../App';
import { deferred, installDesktop, makeSnapshot } from '../testing/fakeDesktop';
import { EARLY_READ_MAX_AGE_MS, firstLiveSnapshot, firstSnapshot, sendEarlyReads } from './earlyReads';
import { DESKTOP_ONLY_MESSAGE } from './bridge';
import { makeSnapshot as makeLiveSnapshot } from '../testing/liveFixtures';

const answers = ({ cmd }: { cmd: string }) => (cmd === 'get_live_snapshot' ? makeLiveSnapshot() : makeSnapshot());

describe('early reads', () => {
  afterEach(async () => {
    // Nothing sent by one case may be taken by the next.
    await Promise.allSettled([firstSnapshot(), firstLiveSnapshot()]);
  });

  it('sends both reads once and hands each early answer to the first fetch only', async () => {
    const desktop = installDesktop(answers);
    sendEarlyReads();
    sendEarlyReads();
    expect(desktop.calls.map((c) => c.cmd)).toEqual(['get_snapshot', 'get_live_snapshot']);
    expect((await firstSnapshot()).settings).toBeTruthy();
    expect((await firstLiveSnapshot()).monitor).toBeTruthy();
    expect(desktop.calls).toHaveLength(2);
    await firstSnapshot();
    await firstLiveSnapshot();
    expect(desktop.calls.map((c) => c.cmd)).toEqual([
      'get_snapshot',
      'get_live_snapshot',
      'get_snapshot',
      'get_live_snapshot',
    ]);
  });

  it('sends nothing outside the desktop shell', async () => {
    sendEarlyReads();
    await expect(firstSnapshot()).rejects.toThrow(DESKTOP_ONLY_MESSAGE);
  });

  // An early failure left waiting must not count as an unhandled rejection (vitest fails the run).
  it('reports a failed early read to the fetch that takes it', async () => {
    installDesktop(() => {
      throw new Error('Local storage operation failed.');
    });
    sendEarlyReads();
    await new Promise((resolve) => setTimeout(resolve, 0));
    await expect(firstSnapshot()).rejects.toThrow('Local storage operation failed.');
    await expect(firstLiveSnapshot()).rejects.toThrow('Local storage operation failed.');
  });

  it('drops an early answer that is too old and asks again', async () => {
    const desktop = installDesktop(answers);
    const now = vi.spyOn(Date, 'now').mockReturnValue(1_000_000);
    sendEarlyReads();
    now.mockReturnValue(1_000_000 + EARLY_READ_MAX_AGE_MS + 1);
    await firstSnapshot();
    expect(desktop.callsOf('get_snapshot')).toHaveLength(2);
  });

  it('lets the window start on the early answers without asking the core again', async () => {
    const snapshot = deferred<unknown>();
    const desktop = installDesktop((call) => (call.cmd === 'get_snapshot' ? snapshot.promise : answers(call)));
    sendEarlyReads();
    render(<App />);
    expect(await screen.findByTestId('home-page')).toBeTruthy();
    await act(async () => snapshot.resolve(makeSnapshot()));
    expect(desktop.callsOf('get_snapshot')).toHaveLength(1);
    expect(desktop.callsOf('get_live_snapshot')).toHaveLength(1);
  });
});
