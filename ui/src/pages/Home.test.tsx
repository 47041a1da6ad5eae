// Home page: loading states, the status card and its primary button, the four status cards with
// their "Unknown"/"—" forms, missions and progress, and the coverage banner.
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeLiveCore, makeClient, makeRequest, makeSnapshot } from '../testing/liveFixtures';
import type { PageId } from '../frame/pages';
import { DEFAULT_SETTINGS } from '../testing/fakeDesktop';

import { Home } from './Home';

let fake: FakeLiveCore;
let visited: PageId[];

function show() {
  return render(<Home core={{} as never} navigate={(page) => visited.push(page)} />);
}
async function ready() {
  await screen.findByTestId('home-status');
}
const cardValues = () =>
  Object.fromEntries(
    screen
      .getAllByTestId('home-card')
      .map((card) => [card.querySelector('.stat-label')?.textContent, card.querySelector('.stat-value')?.textContent]),
  );
const missionLines = () => screen.getAllByTestId('mission').map((m) => m.querySelector('small')?.textContent);

beforeEach(() => {
  fake = new FakeLiveCore();
  fake.install();
  visited = [];
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('Home', () => {
  it('shows the checking panel, then the unavailable panel with the fixed sentence', async () => {
    fake.handlers.get_live_snapshot = () => {
      throw new Error('Local storage unavailable.');
    };
    show();
    expect(screen.getByText('Checking local services…')).toBeTruthy();
    await screen.findByText('Service status unavailable');
    expect(screen.getByRole('alert').textContent).toBe(
      'Cannot confirm current service status. Retrying automatically.',
    );
  });

  it('summarises a fresh installation and continues setup at the first open mission', async () => {
    show();
    await ready();
    expect(screen.getByTestId('home-status-label').textContent).toBe('LOCAL SERVICE STATUS');
    expect(screen.getByTestId('home-status-heading').textContent).toBe('Set up your AI boundaries.');
    expect(cardValues()).toEqual({
      'Native monitoring': 'Off',
      'Permission service': 'Off',
      'Awaiting your decision': '0',
      'Enrolled integrations': '0',
    });
    expect(missionLines()).toEqual([
      'MISSION 1 · TO DO',
      'MISSION 2 · TO DO',
      'MISSION 3 · TO DO',
      'MISSION 4 · TO DO',
    ]);
    expect(screen.getByTestId('missions-done').textContent).toBe('0');
    fireEvent.click(screen.getByRole('button', { name: 'Continue setup' }));
    expect(visited).toEqual(['settings']);
    fireEvent.click(screen.getByRole('button', { name: 'Connect your phone' }));
    expect(visited).toEqual(['settings', 'your-phone']);
    expect(screen.queryByText(/PHASE/)).toBeNull();
    expect(screen.queryByTestId('home-coverage')).toBeNull();
  });

  it.each([
    [1, 'Review 1 request'],
    [3, 'Review 3 requests'],
  ])('with %i pending request(s) offers "%s", holds the puppy still and opens AI permissions', async (n, label) => {
    fake.snapshot.requests = [
      ...Array.from({ length: n }, () => makeRequest({ state: 'pending' })),
      makeRequest({ state: 'expired' }),
    ];
    show();
    await ready();
    expect(cardValues()['Awaiting your decision']).toBe(String(n));
    expect(screen.getByRole('img', { name: 'KORVANE robot puppy' }).classList.contains('idle')).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: label }));
    expect(visited).toEqual(['ai-permissions']);
  });

  it('counts done missions, celebrates all four and then offers the activity view', async () => {
    fake.snapshot = makeSnapshot({
      monitor: { running: true, watchedFolders: ['/Users/me/Finance'] },
      broker: { running: true, address: 'http://127.0.0.1:4100' },
      clients: [makeClient({ revoked: true }), makeClient()],
    });
    show();
    await ready();
    expect(screen.getByTestId('home-status-heading').textContent).toBe('Your local services are running.');
    expect(cardValues()['Enrolled integrations']).toBe('1');
    expect(screen.getByTestId('missions-done').textContent).toBe('4');
    expect((screen.getByRole('progressbar', { name: 'Setup steps complete' }) as HTMLProgressElement).value).toBe(4);
    expect(missionLines().every((line) => line?.endsWith('COMPLETE'))).toBe(true);
    expect(
      screen.getByText('✓ Setup milestone reached. Keep reviewing requests and checking your coverage.'),
    ).toBeTruthy();
    expect(screen.getByRole('img', { name: 'KORVANE robot puppy' }).classList.contains('idle')).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'View activity' }));
    expect(visited).toEqual(['live-activity']);
  });

  it('counts a real protected folder saved in Settings as the first mission, not the demo paths', async () => {
    const withFolders = (protectedFolders: string[]) =>
      ({ snapshot: { settings: { ...DEFAULT_SETTINGS, protectedFolders } } }) as never;
    render(<Home core={withFolders([...DEFAULT_SETTINGS.protectedFolders])} navigate={(page) => visited.push(page)} />);
    await ready();
    expect(missionLines()[0]).toBe('MISSION 1 · TO DO');
    cleanup();
    render(<Home core={withFolders(['/home/ana/.ssh'])} navigate={(page) => visited.push(page)} />);
    await ready();
    expect(missionLines()[0]).toBe('MISSION 1 · COMPLETE');
    expect(screen.getByTestId('missions-done').textContent).toBe('1');
  });

  it.each([
    [true, false, 'Permission requests are on. Monitoring is off.'],
    [false, true, 'Monitoring is on. Permission requests are off.'],
    [true, true, 'Your local services are running.'],
  ])('with the service %s and monitoring %s the status reads "%s"', async (broker, monitor, heading) => {
    fake.snapshot = makeSnapshot({
      monitor: { running: monitor },
      broker: { running: broker, address: broker ? 'http://127.0.0.1:4100' : null },
    });
    show();
    await ready();
    expect(screen.getByTestId('home-status-heading').textContent).toBe(heading);
  });

  it('offers the sensitive folders found here on first run and protects the ticked ones with one click', async () => {
    fake.handlers.list_sensitive_folders = () => [
      { path: '/home/ana/.ssh', label: 'SSH keys' },
      { path: '/home/ana/Documents', label: 'Documents' },
    ];
    const run = vi.fn(async (operation: () => Promise<unknown>) => {
      await operation();
      return null;
    });
    const core = { snapshot: { settings: DEFAULT_SETTINGS }, busy: false, run } as never;
    render(<Home core={core} navigate={(page) => visited.push(page)} />);
    const card = await screen.findByTestId('sensitive-folders-card');
    expect(
      within(card)
        .getAllByRole('checkbox')
        .map((box) => (box as HTMLInputElement).value),
    ).toEqual(['/home/ana/.ssh', '/home/ana/Documents']);
    fireEvent.click(within(card).getByRole('checkbox', { name: /Documents/ }));
    fireEvent.click(within(card).getByRole('button', { name: 'Protect 1 folder' }));
    await vi.waitFor(() => expect(fake.callsOf('save_settings')).toHaveLength(1));
    expect(fake.callsOf('save_settings')[0].args).toEqual({
      settings: { ...DEFAULT_SETTINGS, protectedFolders: [...DEFAULT_SETTINGS.protectedFolders, '/home/ana/.ssh'] },
    });
    fireEvent.click(within(card).getByRole('button', { name: 'Not now' }));
    expect(screen.queryByTestId('sensitive-folders-card')).toBeNull();
  });

  it('offers no first-run card once a folder of this computer is protected', async () => {
    fake.handlers.list_sensitive_folders = () => [{ path: '/home/ana/.aws', label: 'AWS credentials' }];
    const core = { snapshot: { settings: { ...DEFAULT_SETTINGS, protectedFolders: ['/home/ana/.ssh'] } } } as never;
    render(<Home core={core} navigate={(page) => visited.push(page)} />);
    await ready();
    await act(async () => {});
    expect(fake.callsOf('list_sensitive_folders')).toHaveLength(1);
    expect(screen.queryByTestId('sensitive-folders-card')).toBeNull();
  });

  it('shows "Unsupported" and the coverage banner', async () => {
    fake.snapshot = makeSnapshot({ monitor: { supported: false, errors: ['a.'], droppedEvents: 5 } });
    show();
    await ready();
    expect(cardValues()['Native monitoring']).toBe('Unsupported');
    expect(screen.getByTestId('home-coverage').textContent).toContain(
      'Monitoring coverage needs attention: 1 error and 5 dropped notifications.',
    );
    fireEvent.click(screen.getByRole('button', { name: 'Review coverage' }));
    expect(visited).toEqual(['live-activity']);
  });

  it('keeps the last readings but marks every value unconfirmed once a refresh fails', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    fake.snapshot = makeSnapshot({
      monitor: { running: true, watchedFolders: ['/Users/me/Finance'] },
      broker: { running: true, address: 'http://127.0.0.1:4100' },
      clients: [makeClient()],
    });
    show();
    await ready();
    fake.handlers.get_live_snapshot = () => {
      throw new Error('Local storage unavailable.');
    };
    await act(async () => {
      vi.advanceTimersByTime(3000);
    });
    expect(screen.getByTestId('home-error').textContent).toBe(
      'Cannot confirm current service status. Retrying automatically. Previous readings below may be stale.',
    );
    expect(screen.getByTestId('home-status-label').textContent).toBe('STATUS UNCONFIRMED');
    expect(screen.getByTestId('home-status-heading').textContent).toBe(
      'Check the connection before relying on status.',
    );
    expect(cardValues()).toEqual({
      'Native monitoring': 'Unknown',
      'Permission service': 'Unknown',
      'Awaiting your decision': '—',
      'Enrolled integrations': '—',
    });
    expect(screen.getByTestId('missions-done').textContent).toBe('—');
    expect(screen.queryByRole('progressbar')).toBeNull();
    expect(missionLines().every((line) => line?.endsWith('UNCONFIRMED'))).toBe(true);
    expect(screen.queryByText(/Setup milestone reached/)).toBeNull();
    // The puppy holds still while status is unconfirmed.
    expect(screen.getByRole('img', { name: 'KORVANE robot puppy' }).classList.contains('idle')).toBe(false);

    delete fake.handlers.get_live_snapshot;
    await act(async () => {
      vi.advanceTimersByTime(3000);
    });
    expect(screen.queryByTestId('home-error')).toBeNull();
    expect(screen.getByTestId('missions-done').textContent).toBe('4');
  });
});
