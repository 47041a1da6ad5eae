// The live frame's timing rules: 3-second polling while shown, one refresh or action at a time with
// skipped (not queued) ticks, and nothing applied after the page went away.
import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeLiveCore, makeSnapshot } from '../testing/liveFixtures';

import { useLiveFrame } from './liveFrame';

let fake: FakeLiveCore;
const snapshots = () => fake.callsOf('get_live_snapshot').length;
const flush = () => act(async () => {});
const tick = (ms: number) =>
  act(async () => {
    vi.advanceTimersByTime(ms);
  });

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
  fake = new FakeLiveCore();
  fake.install();
});
afterEach(() => vi.useRealTimers());

describe('useLiveFrame', () => {
  it('refreshes on show and every 3 seconds, and stops when the page goes away', async () => {
    const { result, unmount } = renderHook(() => useLiveFrame());
    await flush();
    expect(snapshots()).toBe(1);
    expect(result.current.snapshot).not.toBeNull();
    expect(result.current.lastRefresh).toBeInstanceOf(Date);
    await tick(2999);
    expect(snapshots()).toBe(1);
    await tick(1);
    expect(snapshots()).toBe(2);
    unmount();
    await tick(9000);
    expect(snapshots()).toBe(2);
  });

  it('skips timer ticks and other actions while an action runs', async () => {
    const { result } = renderHook(() => useLiveFrame());
    await flush();
    const slow = deferred<null>();
    let running!: Promise<boolean>;
    act(() => {
      running = result.current.action(() => slow.promise);
    });
    expect(result.current.busy).toBe(true);
    expect(result.current.locked).toBe(true);
    let second: boolean | undefined;
    await act(async () => {
      second = await result.current.action(async () => 'never');
    });
    expect(second).toBe(false);
    await tick(6000);
    expect(snapshots()).toBe(1);
    await act(async () => {
      slow.resolve(null);
      expect(await running).toBe(true);
    });
    // Only the action's own fetch followed; the skipped ticks were not queued.
    expect(snapshots()).toBe(2);
    expect(result.current.busy).toBe(false);
  });

  it('keeps the previous snapshot and reports the failure when the fetch after a command fails', async () => {
    const { result } = renderHook(() => useLiveFrame());
    await flush();
    const before = result.current.snapshot;
    fake.handlers.get_live_snapshot = () => {
      throw new Error('Local storage unavailable.');
    };
    const seen: string[] = [];
    let ok: boolean | undefined;
    await act(async () => {
      ok = await result.current.action(
        async () => 'done',
        (value) => seen.push(value),
      );
    });
    expect(ok).toBe(false);
    expect(seen).toEqual(['done']);
    expect(result.current.error).toBe('Local storage unavailable.');
    expect(result.current.snapshot).toBe(before);
    expect(result.current.locked).toBe(true);

    fake.snapshot = makeSnapshot({ allowRuleCount: 3 });
    delete fake.handlers.get_live_snapshot;
    await tick(3000);
    expect(result.current.error).toBe('');
    expect(result.current.snapshot?.allowRuleCount).toBe(3);
  });

  it('applies nothing that arrives after the page went away', async () => {
    const { result, unmount } = renderHook(() => useLiveFrame());
    await flush();
    const slow = deferred<string>();
    const seen: string[] = [];
    let running!: Promise<boolean>;
    act(() => {
      running = result.current.action(
        () => slow.promise,
        (value) => seen.push(value),
      );
    });
    unmount();
    slow.resolve('late');
    expect(await running).toBe(false);
    expect(seen).toEqual([]);
    expect(snapshots()).toBe(1);
  });

  it("uses the page's fixed sentence for a failed refresh when one is given", async () => {
    fake.handlers.get_live_snapshot = () => {
      throw new Error('Local storage unavailable.');
    };
    const { result } = renderHook(() => useLiveFrame({ refreshFailure: 'Cannot confirm.' }));
    await flush();
    expect(result.current.error).toBe('Cannot confirm.');
    expect(result.current.snapshot).toBeNull();
  });
});
