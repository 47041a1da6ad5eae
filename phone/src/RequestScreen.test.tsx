// The phone's request screen over a real pairing: both controllers talk through the in-memory
// relay with the real crypto, the desktop's decisions are checked as the core checks them.
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { DesktopApprovals } from '@shared/desktopApprovals';
import { PhoneApprovals } from '@shared/phoneApprovals';
import { GRANT, MemoryRelay, desktopHost, pendingRequest, phoneHost } from '@shared/testRelay';
import { RequestScreen } from './RequestScreen';

async function paired() {
  const clock = { offset: 0 };
  const now = () => Date.now() + clock.offset;
  const relay = new MemoryRelay();
  const dHost = await desktopHost(relay, now);
  const desktop = new DesktopApprovals(dHost, { now });
  const phone = new PhoneApprovals(phoneHost(relay), { now });
  await desktop.start();
  await phone.start(GRANT.code);
  await desktop.tick();
  await desktop.confirm(desktop.verification);
  await phone.confirm();
  await desktop.tick();
  await phone.tick();
  return { clock, dHost, desktop, phone };
}

const text = (testId: string) => (screen.getByTestId(testId).textContent ?? '').replace(/\s+/g, ' ').trim();

afterEach(() => {
  vi.useRealTimers();
});

describe('request screen', () => {
  it('shows the one request, allows it once and shows the receipt', async () => {
    const w = await paired();
    const request = pendingRequest(Date.now() + 90_000, {
      attempt: {
        agent: 'Code assistant',
        kind: 'read_file',
        resource: '/Users/demo/Documents/Finance/.env',
        fileCount: 3,
        suspicious: false,
        knownExecutable: true,
      },
    });
    w.dHost.live = [request];
    render(<RequestScreen controller={w.phone} />);
    expect(text('phone-idle')).toBe(
      'Connected to paired computerNo request is waiting. New requests from your AI agents appear here.',
    );
    await w.desktop.tick();
    await w.phone.tick();
    await screen.findByTestId('phone-request', {}, { timeout: 2000 });
    expect(screen.getByRole('heading', { name: 'Code assistant asks to: Read a file' })).toBeTruthy();
    expect(text('request-resource')).toBe('/Users/demo/Documents/Finance/.env');
    expect(text('phone-request')).toContain('Files3');
    expect(text('phone-request')).toContain('DANGEROUS');
    expect(text('phone-request')).toContain('Protected folder access requires approval.');
    expect(text('request-countdown')).toMatch(/^Expires in 1:(2\d|30)$/);

    // Decided from the keyboard: the focus is on the button.
    const allow = screen.getByRole('button', { name: 'Allow once' });
    allow.focus();
    fireEvent.click(allow);
    await waitFor(() => expect(w.phone.decisionPending).toBe(true));
    expect((screen.getByRole('button', { name: 'Block' }) as HTMLButtonElement).disabled).toBe(true);
    await w.phone.tick(); // queued behind the decision, so the decision is on the relay
    await w.desktop.tick();
    expect(request.state).toBe('ready');
    await w.phone.tick();
    await waitFor(() =>
      expect(text('decision-outcome')).toMatch(
        /^Allowed once\. The computer confirmed your decision\. ?Receipt [0-9a-f-]{36}$/,
      ),
    );
    // The buttons went away with the request: the receipt holds the focus, not the page body.
    await w.desktop.tick();
    await w.phone.tick();
    await screen.findByTestId('phone-idle', {}, { timeout: 2000 });
    expect(document.activeElement).toBe(screen.getByTestId('decision-outcome'));
  });

  it('shows format characters in agent and resource names visibly, with the warning', async () => {
    const w = await paired();
    const request = pendingRequest(Date.now() + 90_000, {
      attempt: {
        agent: 'Helper\u200B',
        kind: 'read_file',
        resource: '/Users/demo/report\u202Efdp.exe',
        fileCount: 1,
        suspicious: false,
        knownExecutable: true,
      },
    });
    w.dHost.live = [request];
    render(<RequestScreen controller={w.phone} />);
    await w.desktop.tick();
    await act(async () => {
      await w.phone.tick();
    });
    await waitFor(() => expect(screen.getByTestId('phone-request')).toBeTruthy());
    expect(text('request-resource')).toBe('/Users/demo/report⟨U+202E⟩fdp.exe');
    expect(screen.getByRole('heading', { level: 2 }).textContent).toContain('Helper⟨U+200B⟩ asks to:');
    expect(screen.getByTestId('phone-request').textContent).not.toMatch(/\p{Cf}/u);
    expect(screen.getByTestId('format-warning').textContent).toMatch(/invisible formatting characters/);
  });

  it('goes disconnected after seven seconds without a snapshot and offers no request', async () => {
    const w = await paired();
    w.dHost.live = [pendingRequest(Date.now() + 90_000)];
    await w.desktop.tick();
    await w.phone.tick();
    render(<RequestScreen controller={w.phone} />);
    expect(screen.getByTestId('phone-request')).toBeTruthy();
    w.clock.offset = 7_001;
    await screen.findByTestId('phone-disconnected', {}, { timeout: 2000 });
    expect(screen.queryByRole('button', { name: 'Allow once' })).toBeNull();
    expect(screen.getByRole('heading', { name: 'Computer disconnected' })).toBeTruthy();
  });

  it('says the decision is unconfirmed when no receipt comes back', async () => {
    const w = await paired();
    const request = pendingRequest(Date.now() + 90_000);
    w.dHost.live = [request];
    await w.desktop.tick();
    await w.phone.tick();
    render(<RequestScreen controller={w.phone} />);
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    screen.getByRole('button', { name: 'Block' }).focus();
    fireEvent.click(screen.getByRole('button', { name: 'Block' }));
    await vi.waitFor(() => expect(w.phone.decisionPending).toBe(true));
    await act(async () => {
      vi.advanceTimersByTime(20_000);
    });
    vi.useRealTimers();
    await waitFor(() =>
      expect(screen.getByRole('alert').textContent).toBe('Decision unconfirmed. Check the computer.'),
    );
    expect(document.activeElement).toBe(screen.getByRole('alert'));
  });
});
