// Live activity page: monitoring control and its chip, coverage banners, the candidate-names editor
// across refreshes, the coverage card and the observation filter. Only the desktop shell's bridge is replaced.
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeLiveCore, makeObservation, makeProcess, makeSnapshot } from '../testing/liveFixtures';
import type { MonitorStatus } from '../frame/liveTypes';

import { LiveActivity, filterObservations, namesFromText } from './LiveActivity';

let fake: FakeLiveCore;

function show() {
  return render(<LiveActivity core={{} as never} navigate={() => {}} />);
}
async function ready() {
  await screen.findByTestId('monitoring-panel');
}
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const editor = () => screen.getByRole('textbox', { name: 'Candidate executable names' }) as HTMLTextAreaElement;
async function refreshOnce() {
  const before = fake.callsOf('get_live_snapshot').length;
  fireEvent.click(button('Refresh'));
  await waitFor(() => expect(fake.callsOf('get_live_snapshot').length).toBe(before + 1));
  await waitFor(() => expect(button('Refresh').disabled).toBe(false));
}

beforeEach(() => {
  fake = new FakeLiveCore();
  fake.install();
});
afterEach(() => cleanup());

describe('monitoring control', () => {
  it.each<[string, Partial<MonitorStatus>, string, string, boolean]>([
    ['unsupported', { supported: false }, 'Unavailable on this OS', 'Start monitoring', true],
    ['stopped', { running: false }, 'Stopped', 'Start monitoring', false],
    ['running', { running: true }, 'Running', 'Stop monitoring', false],
  ])('%s monitor', async (_name, monitor, chip, label, disabled) => {
    fake.snapshot = makeSnapshot({ monitor });
    show();
    await ready();
    expect(screen.getByTestId('monitoring-state').textContent).toBe(chip);
    expect(button(label).disabled).toBe(disabled);
  });

  it('switches monitoring to the opposite of its state and shows the new state', async () => {
    fake.handlers.set_monitoring = (args) => {
      fake.snapshot.monitor.running = args.enabled === true;
      return null;
    };
    show();
    await ready();
    fireEvent.click(button('Start monitoring'));
    await screen.findByRole('button', { name: 'Stop monitoring' });
    fireEvent.click(button('Stop monitoring'));
    await screen.findByRole('button', { name: 'Start monitoring' });
    expect(fake.callsOf('set_monitoring').map((c) => c.args)).toEqual([{ enabled: true }, { enabled: false }]);
  });

  it('shows one banner per coverage error, in order, and the dropped count', async () => {
    fake.snapshot = makeSnapshot({
      monitor: { errors: ['Folder not found: /Users/me/Finance.', 'Watch limit reached.'], droppedEvents: 7 },
    });
    show();
    await ready();
    expect(screen.getAllByTestId('monitor-error').map((e) => e.textContent)).toEqual([
      'Folder not found: /Users/me/Finance.',
      'Watch limit reached.',
    ]);
    expect(screen.getByTestId('monitor-dropped').textContent).toBe(
      '7 notifications were dropped. Observations are incomplete.',
    );
  });
});

describe('candidate names editor', () => {
  it('follows the stored names until the user types, then keeps the typed text across refreshes', async () => {
    fake.snapshot.config = { agentNames: ['claude', 'codex'] };
    show();
    await ready();
    expect(editor().value).toBe('claude\ncodex');
    expect(button('Save process names').disabled).toBe(true);

    fake.snapshot.config = { agentNames: ['ollama'] };
    await refreshOnce();
    expect(editor().value).toBe('ollama');

    fireEvent.change(editor(), { target: { value: 'ollama\ncursor' } });
    expect(button('Save process names').disabled).toBe(false);
    fake.snapshot.config = { agentNames: ['something else'] };
    await refreshOnce();
    await refreshOnce();
    expect(editor().value).toBe('ollama\ncursor');
  });

  it('saves trimmed non-empty lines; blank lines keep the button enabled after saving', async () => {
    fake.snapshot.config = { agentNames: ['claude'] };
    fake.handlers.save_monitoring_config = (args) => {
      fake.snapshot.config = args.config as { agentNames: string[] };
      return null;
    };
    show();
    await ready();
    fireEvent.change(editor(), { target: { value: '  Codex \n\nclaude\n' } });
    fireEvent.click(button('Save process names'));
    await waitFor(() => expect(fake.callsOf('save_monitoring_config')).toHaveLength(1));
    expect(fake.callsOf('save_monitoring_config')[0].args).toEqual({ config: { agentNames: ['Codex', 'claude'] } });
    await waitFor(() => expect(button('Refresh').disabled).toBe(false));
    // The text still differs from "Codex\nclaude", so saving stays possible.
    expect(editor().value).toBe('  Codex \n\nclaude\n');
    expect(button('Save process names').disabled).toBe(false);
  });

  it('keeps the typed names and shows the refusal when saving fails', async () => {
    fake.handlers.save_monitoring_config = () => {
      throw new Error('Use unique executable basenames, such as codex or codex.exe.');
    };
    show();
    await ready();
    fireEvent.change(editor(), { target: { value: 'Codex\ncodex' } });
    fireEvent.click(button('Save process names'));
    expect((await screen.findByTestId('live-error')).textContent).toContain(
      'Use unique executable basenames, such as codex or codex.exe.',
    );
    expect(editor().value).toBe('Codex\ncodex');
    expect(button('Save process names').disabled).toBe(true);
    expect(button('Start monitoring').disabled).toBe(true);
  });

  it('is read-only while the monitor runs', async () => {
    fake.snapshot = makeSnapshot({ monitor: { running: true } });
    show();
    await ready();
    expect(editor().disabled).toBe(true);
    expect(button('Save process names').disabled).toBe(true);
  });

  it('splits the text into trimmed names without empty lines', () => {
    expect(namesFromText(' a \r\n\n b\n   \n')).toEqual(['a', 'b']);
    expect(namesFromText('')).toEqual([]);
  });
});

describe('coverage card', () => {
  it('lists counts, scan time, folders and candidate processes', async () => {
    fake.snapshot = makeSnapshot({
      monitor: {
        running: true,
        watchedFolders: ['/Users/me/Finance'],
        processes: [
          makeProcess({ pid: 17, name: 'codex' }),
          makeProcess({ pid: 18, name: 'claude', executable: null }),
        ],
        lastScan: '2026-12-16T09:00:02+00:00',
      },
    });
    show();
    await ready();
    const card = screen.getByTestId('coverage-panel');
    expect(within(card).getByTestId('coverage-counts').textContent).toBe(
      '2 process candidates · 1 active folder watch',
    );
    expect(within(card).getByText('/Users/me/Finance')).toBeTruthy();
    expect(within(card).queryByText(/Not scanned/)).toBeNull();
    const rows = within(card).getAllByTestId('process-row');
    expect(rows[0].textContent).toContain('PID 17 · Started ');
    expect(rows[0].textContent).toContain('/usr/local/bin/codex');
    expect(rows[1].textContent).toContain('Executable path unavailable');
  });

  it('says when nothing was scanned or watched', async () => {
    show();
    await ready();
    const card = screen.getByTestId('coverage-panel');
    expect(within(card).getByText('Last process scan: Not scanned')).toBeTruthy();
    expect(
      within(card).getByText('No active folder watches. Select existing folders in Settings, then start monitoring.'),
    ).toBeTruthy();
  });
});

describe('observed activity', () => {
  const observations = [
    makeObservation({ category: 'file_removed', resource: '/Users/Me/Finance/old.csv' }),
    makeObservation({
      category: 'process_seen',
      resource: '/usr/local/bin/codex',
      risk: 'CAUTION',
      actor: makeProcess({ pid: 17, name: 'codex' }),
    }),
    makeObservation({ category: 'file_created', resource: '/Users/me/Personal/new.txt' }),
  ];

  it('filters on resource and category ignoring case, keeping snapshot order', async () => {
    fake.snapshot.observations = observations;
    show();
    await ready();
    const rows = () => screen.queryAllByTestId('observation');
    expect(rows().map((r) => r.dataset.category)).toEqual(['file_removed', 'process_seen', 'file_created']);
    const filter = screen.getByRole('searchbox', { name: 'Search observations' });
    fireEvent.change(filter, { target: { value: 'REMOVED' } });
    expect(rows().map((r) => r.dataset.category)).toEqual(['file_removed']);
    fireEvent.change(filter, { target: { value: '/users/ME/' } });
    expect(rows().map((r) => r.dataset.category)).toEqual(['file_removed', 'file_created']);
    fireEvent.change(filter, { target: { value: 'nothing matches' } });
    expect(rows()).toHaveLength(0);
    expect(screen.queryByText('No observations yet')).toBeNull();
  });

  it('draws format characters in resources and actor names visibly, with a warning', async () => {
    fake.snapshot.observations = [
      makeObservation({ resource: '/tmp/invoice\u202Efdp.exe', actor: makeProcess({ pid: 9, name: 'co\u200Ddex' }) }),
    ];
    show();
    await ready();
    const row = screen.getByTestId('observation');
    expect(within(row).getByText('/tmp/invoice⟨U+202E⟩fdp.exe')).toBeTruthy();
    expect(within(row).getByText(/co⟨U\+200D⟩dex \(PID 9\)/)).toBeTruthy();
    expect(within(row).getByTestId('format-warning')).toBeTruthy();
  });

  it('shows category words, the actor or "Actor unknown", and the empty state', async () => {
    fake.snapshot.observations = observations;
    show();
    await ready();
    const [removed, seen] = screen.getAllByTestId('observation');
    expect(within(removed).getByText('file removed')).toBeTruthy();
    expect(removed.textContent).toContain('Actor unknown');
    expect(within(seen).getByText('process seen')).toBeTruthy();
    expect(seen.textContent).toContain('codex (PID 17)');
    expect(within(seen).getByText('OBSERVED')).toBeTruthy();

    cleanup();
    fake.snapshot.observations = [];
    show();
    await ready();
    expect(screen.getByText('No observations yet')).toBeTruthy();
  });

  it('matches the joined "{resource} {category}" text', () => {
    const one = [makeObservation({ resource: '/tmp/a', category: 'file_changed' })];
    expect(filterObservations(one, 'a file_ch')).toHaveLength(1);
    expect(filterObservations(one, '')).toHaveLength(1);
    expect(filterObservations(one, 'file_changed /tmp')).toHaveLength(0);
  });
});
