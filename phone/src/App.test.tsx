// The phone app from the keyboard over a real pairing (the in-memory relay, the real crypto): each
// step that replaces the control in use hands the focus to what the next step leads with, never
// to the page body.
import { render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { DesktopApprovals } from '@shared/desktopApprovals';
import { GRANT, MemoryRelay, desktopHost, phoneHost } from '@shared/testRelay';
import { App } from './App';

const focusedTestId = () => document.activeElement?.getAttribute('data-testid') ?? document.activeElement?.tagName;

describe('phone app focus', () => {
  it('moves the focus to the verification code, the saved pairing and back to the code field', async () => {
    // jsdom renders nothing, so it reports the document as not visible; a phone's screen is.
    vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('visible');
    const relay = new MemoryRelay();
    const desktop = new DesktopApprovals(await desktopHost(relay, () => Date.now()));
    await desktop.start();
    const user = userEvent.setup();
    render(<App host={phoneHost(relay)} />);
    await waitFor(() => expect((screen.getByTestId('start-pairing') as HTMLButtonElement).disabled).toBe(false));

    // Tab to the field, type the code, Enter: the form goes, the code to compare takes the focus.
    await user.tab();
    expect(focusedTestId()).toBe('pairing-code-input');
    await user.keyboard(`${GRANT.code}{Enter}`);
    await screen.findByTestId('verification-code');
    await waitFor(() => expect(focusedTestId()).toBe('verification-code'));

    // The desktop confirms; the next stop is the phone's confirm button; Enter ends the pairing.
    await desktop.tick();
    await desktop.confirm(desktop.verification);
    await user.tab();
    expect(focusedTestId()).toBe('confirm-pairing');
    await user.keyboard('{Enter}');
    // The desktop takes the phone's confirmation; the phone's next tick saves the pairing.
    await waitFor(
      async () => {
        await desktop.tick();
        expect(screen.queryByTestId('pairing-saved')).not.toBeNull();
      },
      { timeout: 10_000, interval: 500 },
    );
    await waitFor(() => expect(focusedTestId()).toBe('pairing-saved'));

    // Unpair from the keyboard: the field for a new code takes the focus.
    await waitFor(() => expect(screen.queryByTestId('forget-pairing')).not.toBeNull());
    screen.getByTestId('forget-pairing').focus();
    await user.keyboard('{Enter}');
    await screen.findByTestId('pairing-code-input', {}, { timeout: 5000 });
    await waitFor(() => expect(focusedTestId()).toBe('pairing-code-input'));
  }, 20_000);

  it('leaves the focus alone when it is elsewhere', async () => {
    vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('visible');
    const relay = new MemoryRelay();
    const desktop = new DesktopApprovals(await desktopHost(relay, () => Date.now()));
    await desktop.start();
    const user = userEvent.setup();
    render(
      <>
        <App host={phoneHost(relay)} />
        <button type="button">Elsewhere</button>
      </>,
    );
    await waitFor(() => expect((screen.getByTestId('start-pairing') as HTMLButtonElement).disabled).toBe(false));
    await user.type(screen.getByTestId('pairing-code-input'), GRANT.code);
    // Submitted, then the focus moved on before the step changed.
    await user.click(screen.getByTestId('start-pairing'));
    screen.getByRole('button', { name: 'Elsewhere' }).focus();
    await screen.findByTestId('verification-code');
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Elsewhere' }));
  });
});
