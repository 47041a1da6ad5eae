import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { App } from './App';
import { PAGES } from './frame/pages';
import { deferred, installDesktop as install, makeEvent, makeSnapshot, type Handler } from './testing/fakeDesktop';

const CORE = ['get_snapshot', 'run_simulation', 'decide_event', 'save_settings', 'clear_allow_rules'];

// The frame tests answer only the core commands; the live pages see a failing bridge.
function installDesktop(handler: Handler) {
  return install((call) => {
    if (!CORE.includes(call.cmd)) throw new Error('Live services are not part of this test.');
    return handler(call);
  });
}
import type { Snapshot } from './frame/types';

function sidebar() {
  return within(screen.getByRole('navigation', { name: 'Main navigation' }));
}

describe('window frame', () => {
  it('shows the failure state outside the desktop shell', async () => {
    render(<App />);
    await userEvent.click(sidebar().getByRole('button', { name: 'Practice lab' }));
    expect(await screen.findByRole('heading', { name: 'Desktop connection required' })).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toContain('only available in the desktop application');
    expect((screen.getByRole('button', { name: /Run simulation/ }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('shows the opening state while the first snapshot is on its way', async () => {
    const first = deferred<Snapshot>();
    installDesktop(() => first.promise);
    render(<App />);
    await userEvent.click(screen.getByTestId('nav-settings'));
    expect(screen.getByRole('heading', { name: 'Opening local workspace…' })).toBeTruthy();
    expect(screen.getByText('Loading settings and activity from SQLite.')).toBeTruthy();
    expect((screen.getByTestId('run-simulation') as HTMLButtonElement).disabled).toBe(true);
    await act(async () => first.resolve(makeSnapshot()));
    expect(screen.getByRole('textbox', { name: 'Protected folders' })).toBeTruthy();
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('fetches the snapshot once and navigates with the current page marked', async () => {
    const desktop = installDesktop(() => makeSnapshot());
    render(<App />);
    expect(screen.getByTestId('page-title').textContent).toBe('Your AI. Your rules.');
    expect(sidebar().getByRole('button', { name: 'Home' }).getAttribute('aria-current')).toBe('page');
    for (const page of PAGES) {
      await userEvent.click(screen.getByTestId(`nav-${page.id}`));
      expect(screen.getByRole('heading', { level: 1 }).textContent).toBe(page.title);
      expect(screen.getByTestId('breadcrumb-current').textContent).toBe(page.label);
      expect(sidebar().getByRole('button', { name: page.label }).getAttribute('aria-current')).toBe('page');
      expect(
        sidebar()
          .getAllByRole('button')
          .filter((b) => b.getAttribute('aria-current')).length,
      ).toBe(1);
    }
    expect(desktop.callsOf('get_snapshot')).toHaveLength(1);
  });

  it('runs one simulation for two quick clicks and shows the notice', async () => {
    const pending = deferred<Snapshot>();
    const desktop = installDesktop(({ cmd }) => (cmd === 'run_simulation' ? pending.promise : makeSnapshot()));
    render(<App />);
    await userEvent.click(screen.getByTestId('nav-practice-lab'));
    const button = await screen.findByRole('button', { name: /Run simulation/ });
    await waitFor(() => expect((button as HTMLButtonElement).disabled).toBe(false));
    act(() => {
      button.click();
      button.click();
    });
    expect(button.textContent).toBe('Working…');
    expect(desktop.callsOf('run_simulation')).toHaveLength(1);
    await act(async () => pending.resolve(makeSnapshot([makeEvent()])));
    expect(screen.getByRole('status').textContent).toContain(
      '15 synthetic actions checked. No real actions were performed.',
    );
    expect(desktop.callsOf('run_simulation')).toHaveLength(1);
    // The notice stays with the page that made it.
    await userEvent.click(screen.getByTestId('nav-practice-history'));
    expect(screen.queryByTestId('notice')).toBeNull();
  });

  it('shows the simulation banner on the practice pages only, and a refused save without "Retry connection"', async () => {
    installDesktop(({ cmd }) => {
      if (cmd === 'save_settings') throw new Error('Line 1: a refused folder.');
      return makeSnapshot();
    });
    render(<App />);
    await userEvent.click(screen.getByTestId('nav-practice-lab'));
    expect(await screen.findByText(/These events do not monitor or block real agents/)).toBeTruthy();
    await userEvent.click(screen.getByTestId('nav-settings'));
    const folders = (await screen.findByRole('textbox', { name: 'Protected folders' })) as HTMLTextAreaElement;
    expect(screen.queryByText(/do not monitor or block real agents/)).toBeNull();
    fireEvent.change(folders, { target: { value: 'Documents' } });
    await userEvent.click(screen.getByRole('button', { name: 'Save settings' }));
    const banner = await screen.findByTestId('error-banner');
    expect(banner.textContent).toContain('Line 1: a refused folder.');
    expect(within(banner).queryByRole('button')).toBeNull();
  });

  it('shows a failed command verbatim, keeps the old snapshot and retries on request', async () => {
    let fail = false;
    const first = makeSnapshot([makeEvent({ agent: 'Old agent.exe' })]);
    const desktop = installDesktop(({ cmd }) => {
      if (fail && cmd === 'run_simulation') throw new Error('Local database operation failed: disk I/O error');
      return first;
    });
    render(<App />);
    await userEvent.click(screen.getByTestId('nav-practice-history'));
    await screen.findByText(/Old agent\.exe/);
    fail = true;
    await userEvent.click(screen.getByRole('button', { name: /Run simulation/ }));
    const banner = await screen.findByTestId('error-banner');
    expect(banner.textContent).toContain('Local database operation failed: disk I/O error');
    expect(screen.getByText(/Old agent\.exe/)).toBeTruthy();
    await userEvent.click(within(banner).getByRole('button', { name: 'Retry connection' }));
    await waitFor(() => expect(screen.queryByTestId('error-banner')).toBeNull());
    expect(desktop.callsOf('get_snapshot')).toHaveLength(2);
  });
});
