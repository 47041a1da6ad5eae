import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { App } from '../App';
import { deferred, installDesktop, makeEvent, makeSnapshot } from '../testing/fakeDesktop';
import type { Choice, SecurityEvent, Snapshot } from '../frame/types';

const critical = makeEvent({
  kind: 'outbound_transfer',
  agent: 'Sync helper.exe',
  resource: 'https://203.0.113.9/upload',
  fileCount: 0,
  risk: 'CRITICAL',
  score: 96,
  outcome: 'BLOCKED',
  explanation: 'Sends data to an unknown destination.',
});

async function openDialog(decide?: (choice: Choice) => Promise<Snapshot> | Snapshot, { mouse = false } = {}) {
  let events: SecurityEvent[] = [critical, makeEvent()];
  const desktop = installDesktop(async ({ cmd, args }) => {
    if (cmd === 'decide_event' && decide) return decide(args.choice as Choice);
    if (cmd !== 'get_snapshot') throw new Error('Not part of this test.');
    return makeSnapshot(events);
  });
  render(<App />);
  await userEvent.click(screen.getByTestId('nav-practice-history'));
  const row = await screen.findByRole('button', { name: 'Transfer data outbound by Sync helper.exe: CRITICAL' });
  // WebKit does not focus a button on a mouse click: `mouse` opens the dialog that way.
  if (mouse) fireEvent.click(row);
  else await userEvent.click(row);
  const dialog = screen.getByRole('dialog', { name: 'Transfer data outbound' });
  return { desktop, row, dialog, setEvents: (next: SecurityEvent[]) => (events = next) };
}

describe('event detail dialog', () => {
  it('shows the event, traps Tab inside, closes on Escape and gives focus back to the row', async () => {
    const { row, dialog } = await openDialog();
    const d = within(dialog);
    expect(d.getByText('96/100 risk score')).toBeTruthy();
    expect(d.getByText('Rogue AI action stopped — simulation')).toBeTruthy();
    expect(d.getByText('Not applicable')).toBeTruthy();
    expect(d.getByText('BLOCKED')).toBeTruthy();
    expect(d.getByText('Sends data to an unknown destination.')).toBeTruthy();

    const close = d.getByRole('button', { name: 'Close event details' });
    const block = d.getByRole('button', { name: 'Block' });
    expect(document.activeElement).toBe(close);
    await userEvent.tab({ shift: true });
    expect(document.activeElement).toBe(block);
    await userEvent.tab();
    expect(document.activeElement).toBe(close);
    for (let i = 0; i < 6; i++) {
      await userEvent.tab();
      expect(dialog.contains(document.activeElement)).toBe(true);
    }

    await userEvent.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(row);
  });

  it('ignores Escape while a decision is in flight and then shows the saved decision', async () => {
    const answer = deferred<Snapshot>();
    const { desktop, dialog } = await openDialog(() => answer.promise);
    await userEvent.click(within(dialog).getByRole('button', { name: 'Always allow' }));
    expect(desktop.callsOf('decide_event')[0].args).toEqual({ id: critical.id, choice: 'ALWAYS_ALLOW' });
    expect((within(dialog).getByRole('button', { name: 'Close event details' }) as HTMLButtonElement).disabled).toBe(
      true,
    );
    await userEvent.keyboard('{Escape}');
    expect(screen.getByRole('dialog')).toBe(dialog);

    await act(async () =>
      answer.resolve(makeSnapshot([{ ...critical, outcome: 'ALLOWED', userChoice: 'ALWAYS_ALLOW' }])),
    );
    await waitFor(() =>
      expect(within(dialog).getByTestId('decision-saved').textContent).toBe(
        'Decision saved: ALWAYS ALLOW. Run another simulation to test future attempts.',
      ),
    );
    expect(within(dialog).queryByRole('button', { name: 'Block' })).toBeNull();
    expect(screen.getByRole('status').textContent).toContain('Simulated decision saved.');
  });

  it('shows a refused decision inside the dialog and closes when the user leaves the page', async () => {
    const { dialog } = await openDialog(() => {
      throw new Error('This event already has a user decision. Run another simulation to check a new attempt.');
    });
    await userEvent.click(within(dialog).getByRole('button', { name: 'Allow once' }));
    expect((await within(dialog).findByRole('alert')).textContent).toContain('This event already has a user decision.');
    await userEvent.click(screen.getByTestId('nav-practice-lab'));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  describe('focus', () => {
    it('moves to the saved-decision line when the buttons give way, never to the page body', async () => {
      const answer = deferred<Snapshot>();
      const { dialog } = await openDialog(() => answer.promise);
      within(dialog).getByRole('button', { name: 'Always allow' }).focus();
      await userEvent.keyboard('{Enter}');
      await act(async () =>
        answer.resolve(makeSnapshot([{ ...critical, outcome: 'ALLOWED', userChoice: 'ALWAYS_ALLOW' }])),
      );
      const saved = await within(dialog).findByTestId('decision-saved');
      expect(document.activeElement).toBe(saved);
    });

    it('stays inside the dialog after a refused decision', async () => {
      const { dialog } = await openDialog(() => {
        throw new Error('This event already has a user decision. Run another simulation to check a new attempt.');
      });
      const block = within(dialog).getByRole('button', { name: 'Block' });
      block.focus();
      await userEvent.keyboard('{Enter}');
      await within(dialog).findByRole('alert');
      expect(document.activeElement).not.toBe(document.body);
      expect(dialog.contains(document.activeElement)).toBe(true);
    });

    it('returns to the row that opened the dialog, also when a click did not focus it and the rows were redrawn', async () => {
      const answer = deferred<Snapshot>();
      const { dialog } = await openDialog(() => answer.promise, { mouse: true });
      await userEvent.click(within(dialog).getByRole('button', { name: 'Block' }));
      await act(async () => answer.resolve(makeSnapshot([{ ...critical, userChoice: 'BLOCK' }, makeEvent()])));
      await within(dialog).findByTestId('decision-saved');
      await userEvent.keyboard('{Escape}');
      expect(screen.queryByRole('dialog')).toBeNull();
      const row = screen.getByRole('button', { name: 'Transfer data outbound by Sync helper.exe: CRITICAL' });
      expect(document.activeElement).toBe(row);
    });

    it('stays where the user put it when the dialog closes because of navigation', async () => {
      await openDialog(undefined, { mouse: true });
      const nav = screen.getByTestId('nav-practice-lab');
      nav.focus();
      await userEvent.keyboard('{Enter}');
      expect(screen.queryByRole('dialog')).toBeNull();
      expect(document.activeElement).toBe(nav);
    });
  });
});
