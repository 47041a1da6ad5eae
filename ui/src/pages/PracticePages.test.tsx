import { render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import type { CoreApi } from '../frame/useCore';
import { makeEvent, makeSnapshot } from '../testing/fakeDesktop';
import { PracticeHistory } from './PracticeHistory';
import { PracticeLab } from './PracticeLab';
import type { SecurityEvent } from '../frame/types';

function coreWith(events: SecurityEvent[]): CoreApi {
  return { snapshot: makeSnapshot(events), busy: false, error: '', notice: '', run: vi.fn(), dismissNotice: vi.fn() };
}

const twenty = Array.from({ length: 20 }, (_, i) =>
  makeEvent({
    agent: `Agent ${i % 5}.exe`,
    kind: i % 2 ? 'delete_files' : 'read_file',
    risk: i % 4 === 0 ? 'SAFE' : i % 4 === 1 ? 'CAUTION' : i % 4 === 2 ? 'DANGEROUS' : 'CRITICAL',
    outcome: i % 3 === 0 ? 'BLOCKED' : 'ALLOWED',
  }),
);

describe('Practice lab', () => {
  it('lists the six newest events while the statistics count all of them', async () => {
    const navigate = vi.fn();
    const onSelect = vi.fn();
    render(<PracticeLab core={coreWith(twenty)} navigate={navigate} onSelectEvent={onSelect} />);
    const recent = screen.getByRole('region', { name: 'Recent activity' });
    const rows = within(recent).getAllByRole('button', { name: / by Agent / });
    expect(rows).toHaveLength(6);
    expect(rows[0].getAttribute('aria-label')).toBe('Read a file by Agent 0.exe: SAFE');
    expect(screen.getByTestId('stat-total').textContent).toContain('20');
    expect(screen.getByTestId('stat-agents').textContent).toContain('5');
    expect(screen.getByTestId('stat-warnings').textContent).toContain('15');
    expect(screen.getByTestId('stat-blocked').textContent).toContain('7');
    expect(screen.getByText('2 configured folder rules')).toBeTruthy();
    await userEvent.click(rows[2]);
    expect(onSelect).toHaveBeenCalledWith(twenty[2].id);
    await userEvent.click(screen.getByRole('button', { name: /View all/ }));
    expect(navigate).toHaveBeenCalledWith('practice-history');
  });

  it('shows the empty list before any simulation', () => {
    render(<PracticeLab core={coreWith([])} navigate={vi.fn()} onSelectEvent={vi.fn()} />);
    expect(screen.getByText('No activity yet')).toBeTruthy();
    expect(screen.getByText('Run a simulation to check 15 synthetic agent actions.')).toBeTruthy();
  });
});

// Typing and selecting step by step takes several seconds on a busy machine.
describe('Practice history', { timeout: 30000 }, () => {
  it('filters by search, risk and outcome and clears all three at once', async () => {
    render(<PracticeHistory core={coreWith(twenty)} navigate={vi.fn()} onSelectEvent={vi.fn()} />);
    expect(screen.getByTestId('history-count').textContent).toBe('20 of 20 events');
    await userEvent.type(screen.getByRole('searchbox', { name: 'Search activity' }), 'DELETE files');
    expect(screen.getByTestId('history-count').textContent).toBe('10 of 20 events');
    await userEvent.selectOptions(screen.getByRole('combobox', { name: 'Filter risk' }), 'CRITICAL');
    expect(screen.getByTestId('history-count').textContent).toBe('5 of 20 events');
    await userEvent.selectOptions(screen.getByRole('combobox', { name: 'Filter outcome' }), 'BLOCKED');
    // Odd indexes with i % 4 == 3 and i % 3 == 0: 3 and 15.
    expect(screen.getByTestId('history-count').textContent).toBe('2 of 20 events');
    await userEvent.selectOptions(screen.getByRole('combobox', { name: 'Filter risk' }), 'SAFE');
    expect(screen.getByText('No matching events')).toBeTruthy();
    await userEvent.click(screen.getByRole('button', { name: 'Clear filters' }));
    expect(screen.getByTestId('history-count').textContent).toBe('20 of 20 events');
    expect((screen.getByRole('searchbox') as HTMLInputElement).value).toBe('');
    expect((screen.getByRole('combobox', { name: 'Filter outcome' }) as HTMLSelectElement).value).toBe('ALL');
  });
});

// Ten thousand events make these slower than the rest on a busy machine: they wait longer.
describe('Practice history with a long history', { timeout: 60000 }, () => {
  const RISK_CYCLE = ['SAFE', 'CAUTION', 'DANGEROUS', 'CRITICAL'] as const;
  const many = Array.from({ length: 10000 }, (_, i) =>
    makeEvent({
      agent: i === 9876 ? 'Needle agent.exe' : `Agent ${i % 7}.exe`,
      risk: RISK_CYCLE[i % 4],
      outcome: i % 3 === 0 ? 'BLOCKED' : 'ALLOWED',
      resource: `C:\\Data\\file-${i}.txt`,
    }),
  );
  const rows = () => screen.getAllByRole('button', { name: / by / });
  const position = (row: HTMLElement) => Number(row.closest('li')?.getAttribute('aria-posinset'));

  it('renders only the rows in view while search, filters and counts cover every event', async () => {
    render(<PracticeHistory core={coreWith(many)} navigate={vi.fn()} onSelectEvent={vi.fn()} />);
    expect(screen.getByTestId('history-count').textContent).toBe('10000 of 10000 events');
    expect(rows().length).toBeLessThan(60);
    expect(rows()[0].closest('li')?.getAttribute('aria-setsize')).toBe('10000');
    expect(rows().map(position).slice(0, 3)).toEqual([1, 2, 3]);

    // The search finds an event far below the rendered rows.
    await userEvent.type(screen.getByRole('searchbox', { name: 'Search activity' }), 'needle');
    expect((screen.getByRole('searchbox') as HTMLInputElement).value).toBe('needle');
    expect(screen.getByTestId('history-count').textContent).toBe('1 of 10000 events');
    expect(rows().map((r) => r.getAttribute('aria-label'))).toEqual(['Read a file by Needle agent.exe: SAFE']);
    expect(rows()[0].closest('li')?.getAttribute('aria-setsize')).toBe('1');

    await userEvent.clear(screen.getByRole('searchbox', { name: 'Search activity' }));
    await userEvent.selectOptions(screen.getByRole('combobox', { name: 'Filter risk' }), 'CRITICAL');
    await userEvent.selectOptions(screen.getByRole('combobox', { name: 'Filter outcome' }), 'BLOCKED');
    // i % 4 == 3 and i % 3 == 0: every twelfth event from 3 on.
    expect(screen.getByTestId('history-count').textContent).toBe('834 of 10000 events');
    expect(rows().every((r) => r.getAttribute('aria-label')?.endsWith(': CRITICAL'))).toBe(true);
  });

  it('follows the scroll position and keeps the height of the whole list', async () => {
    render(<PracticeHistory core={coreWith(many)} navigate={vi.fn()} onSelectEvent={vi.fn()} />);
    const list = screen.getByRole('list');
    // Before any measure, rows are 60 px (78 px with a security message line) plus a 6 px gap;
    // DANGEROUS and CRITICAL rows (every third and fourth) carry the message.
    const top = (index: number) =>
      Array.from({ length: index }, (_, i) => (i % 4 >= 2 ? 84 : 66)).reduce((a, b) => a + b, 0);
    vi.spyOn(list, 'getBoundingClientRect').mockReturnValue({ top: -6000, height: 0 } as DOMRect);
    window.dispatchEvent(new Event('scroll'));
    await waitFor(() => expect(position(rows()[0])).toBeGreaterThan(50), { timeout: 10000 });
    const shown = rows().map(position);
    const inView = Array.from({ length: 10000 }, (_, i) => i).find((i) => top(i + 1) > 6000)!;
    expect(shown).toContain(inView + 1);
    expect(shown).not.toContain(1);
    const first = rows()[0].closest('li') as HTMLElement;
    expect(first.style.marginTop).toBe(`${top(shown[0] - 1)}px`);
    // What is below the last rendered row is kept as spacing.
    expect(parseFloat(list.style.paddingBottom)).toBe(top(10000) - 6 - (top(shown[shown.length - 1]) - 6));
  });

  it('lets Tab walk the rows one by one past the rendered ones and opens the dialog from any of them', async () => {
    const onSelect = vi.fn();
    render(<PracticeHistory core={coreWith(many)} navigate={vi.fn()} onSelectEvent={onSelect} />);
    const initial = rows().length;
    rows()[0].focus();
    for (let i = 1; i < initial + 5; i++) {
      await userEvent.tab();
      expect(position(document.activeElement as HTMLElement)).toBe(i + 1);
    }
    await userEvent.tab({ shift: true });
    expect(position(document.activeElement as HTMLElement)).toBe(initial + 4);
    await userEvent.keyboard('{Enter}');
    expect(onSelect).toHaveBeenCalledWith(many[initial + 3].id);
  });
});
