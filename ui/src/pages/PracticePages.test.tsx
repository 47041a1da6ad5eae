import { render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import type { CoreApi } from '../frame/useCore';
import { makeEvent, makeSnapshot } from '../testing/fakeDesktop';
import { PracticeHistory } from './PracticeHistory';
import { PracticeLab } from './PracticeLab';
import type { SecurityEvent } from '../frame/types';

function coreWith(events: SecurityEvent[]): CoreApi {
  return { snapshot: makeSnapshot(events), busy: false, error: '', notice: '', run: vi.fn() };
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
    expect(navigate).toHaveBeenCalledWith('Activity');
  });

  it('shows the empty list before any simulation', () => {
    render(<PracticeLab core={coreWith([])} navigate={vi.fn()} onSelectEvent={vi.fn()} />);
    expect(screen.getByText('No activity yet')).toBeTruthy();
    expect(screen.getByText('Run a simulation to check 15 synthetic agent actions.')).toBeTruthy();
  });
});

describe('Practice history', () => {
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
