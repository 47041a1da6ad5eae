// AI permissions page: service control, enrolment and its once-shown token, revocations, request
// labels, decision-button rules and the local countdown. Only the desktop shell's bridge is replaced.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeLiveCore, makeClient, makeRequest, makeSnapshot } from '../testing/liveFixtures';
import type { RequestState } from '../frame/liveTypes';
import type { ActionKind } from '../frame/types';

import { AiPermissions } from './AiPermissions';

let fake: FakeLiveCore;

function show() {
  return render(<AiPermissions core={{} as never} navigate={() => {}} />);
}

async function ready() {
  await screen.findByTestId('service-panel');
}

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

beforeEach(() => {
  fake = new FakeLiveCore();
  fake.install();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('live frame on the AI permissions page', () => {
  it('shows the loading panel, then the unavailable panel with the error and a working Retry', async () => {
    let fail = true;
    fake.handlers.get_live_snapshot = () => {
      if (fail) throw new Error('The local security database is only available in the desktop application.');
      return makeSnapshot();
    };
    show();
    expect(screen.getByText('Loading local services…')).toBeTruthy();
    await screen.findByText('Local service unavailable');
    expect(screen.getByRole('alert').textContent).toBe(
      'The local security database is only available in the desktop application.',
    );
    fail = false;
    fireEvent.click(button('Retry'));
    await ready();
    expect(screen.getByText(/^Last refresh: /).textContent).toContain('Automatically refreshes every 3 seconds');
  });

  it('shows a failed command as a stale-status banner, locks actions, and unlocks after a good refresh', async () => {
    fake.snapshot = makeSnapshot({
      broker: { running: true, address: 'http://127.0.0.1:4100' },
      requests: [makeRequest()],
    });
    fake.handlers.decide_permission = () => {
      throw new Error('Only a pending, unexpired request can be decided.');
    };
    show();
    await ready();
    fireEvent.click(button('Allow once'));
    const banner = await screen.findByTestId('live-error');
    expect(banner.textContent).toContain(
      'Refresh or operation failed. Displayed status may be stale. Only a pending, unexpired request can be decided.',
    );
    // No snapshot is fetched after a failed command.
    expect(fake.calls.map((c) => c.cmd)).toEqual(['get_live_snapshot', 'decide_permission']);
    for (const name of ['Stop permission service', 'Allow once', 'Always allow', 'Block']) {
      expect(button(name).disabled).toBe(true);
    }
    fireEvent.click(within(banner).getByRole('button', { name: 'Retry' }));
    await waitFor(() => expect(screen.queryByTestId('live-error')).toBeNull());
    expect(button('Allow once').disabled).toBe(false);
    expect(button('Stop permission service').disabled).toBe(false);
  });
});

describe('permission service panel', () => {
  it('starts the service and shows the endpoint from the next snapshot', async () => {
    fake.handlers.set_integration_service = (args) => {
      fake.snapshot.broker = { running: args.enabled === true, address: 'http://127.0.0.1:41234' };
      return null;
    };
    show();
    await ready();
    expect(screen.getByTestId('service-state').textContent).toBe('Stopped');
    expect(screen.queryByTestId('service-endpoint')).toBeNull();
    fireEvent.click(button('Start permission service'));
    await screen.findByText('http://127.0.0.1:41234');
    expect(screen.getByTestId('service-state').textContent).toBe('Running');
    expect(fake.callsOf('set_integration_service')[0].args).toEqual({ enabled: true });
    expect(fake.calls.at(-1)?.cmd).toBe('get_live_snapshot');

    fireEvent.click(button('Stop permission service'));
    await waitFor(() => expect(fake.callsOf('set_integration_service')).toHaveLength(2));
    expect(fake.callsOf('set_integration_service')[1].args).toEqual({ enabled: false });
  });

  it('ignores a second click while an action is in flight', async () => {
    let release!: () => void;
    fake.handlers.set_integration_service = () => new Promise((resolve) => (release = () => resolve(null)));
    show();
    await ready();
    const start = button('Start permission service');
    fireEvent.click(start);
    fireEvent.click(start);
    expect(start.disabled).toBe(true);
    release();
    await waitFor(() => expect(button('Start permission service').disabled).toBe(false));
    expect(fake.callsOf('set_integration_service')).toHaveLength(1);
  });
});

describe('enrolment and the once-shown token', () => {
  const TOKEN = 'a'.repeat(32) + 'b'.repeat(32);

  function enrolAnswers() {
    fake.handlers.enroll_integration = (args) => {
      const client = makeClient({ name: String(args.name).trim() });
      fake.snapshot.clients = [client, ...fake.snapshot.clients];
      return { client, token: TOKEN };
    };
  }

  it('sends the name as typed, refuses a blank name, shows the token until "Hide token"', async () => {
    enrolAnswers();
    show();
    await ready();
    const field = screen.getByRole('textbox', { name: 'Integration name' }) as HTMLInputElement;
    expect(field.placeholder).toBe('e.g. My coding agent');
    expect(field.maxLength).toBe(64);
    fireEvent.change(field, { target: { value: '   ' } });
    expect(button('Create token').disabled).toBe(true);
    fireEvent.change(field, { target: { value: '  Coding agent ' } });
    expect(button('Create token').disabled).toBe(false);
    fireEvent.click(button('Create token'));

    const token = await screen.findByTestId('enrollment-token');
    expect(token.textContent).toBe(TOKEN);
    expect(fake.callsOf('enroll_integration')[0].args).toEqual({ name: '  Coding agent ' });
    expect(screen.getByText('Token for Coding agent')).toBeTruthy();
    expect(screen.getByText('Shown once. Store securely; never commit it or include it in prompts.')).toBeTruthy();
    expect(field.value).toBe('');

    fireEvent.click(token);
    expect(window.getSelection()?.toString()).toBe(TOKEN);

    // Refreshes never bring the token back or drop it.
    fireEvent.click(button('Refresh'));
    await waitFor(() => expect(fake.callsOf('get_live_snapshot').length).toBeGreaterThanOrEqual(3));
    expect(screen.getByTestId('enrollment-token').textContent).toBe(TOKEN);

    fireEvent.click(button('Hide token'));
    expect(screen.queryByTestId('token-box')).toBeNull();
    expect(screen.queryByText(TOKEN)).toBeNull();
  });

  it('keeps the token on screen when the snapshot after enrolment fails to load', async () => {
    enrolAnswers();
    show();
    await ready();
    fake.handlers.get_live_snapshot = () => {
      throw new Error('Local storage unavailable.');
    };
    fireEvent.change(screen.getByRole('textbox', { name: 'Integration name' }), { target: { value: 'Agent' } });
    fireEvent.click(button('Create token'));
    await screen.findByTestId('live-error');
    expect(screen.getByTestId('enrollment-token').textContent).toBe(TOKEN);
  });

  it('keeps the typed name and shows the refusal when enrolment fails', async () => {
    fake.handlers.enroll_integration = () => {
      throw new Error('An active integration already uses this name.');
    };
    show();
    await ready();
    const field = screen.getByRole('textbox', { name: 'Integration name' }) as HTMLInputElement;
    fireEvent.change(field, { target: { value: 'Agent' } });
    fireEvent.click(button('Create token'));
    expect((await screen.findByTestId('live-error')).textContent).toContain(
      'An active integration already uses this name.',
    );
    expect(field.value).toBe('Agent');
    expect(button('Create token').disabled).toBe(true);
  });

  it('discards the token when its own client is revoked, not when another one is', async () => {
    const other = makeClient({ name: 'Other' });
    fake.snapshot.clients = [other];
    enrolAnswers();
    fake.handlers.revoke_integration = (args) => {
      fake.snapshot.clients = fake.snapshot.clients.map((c) => (c.id === args.id ? { ...c, revoked: true } : c));
      return null;
    };
    show();
    await ready();
    fireEvent.change(screen.getByRole('textbox', { name: 'Integration name' }), { target: { value: 'Mine' } });
    fireEvent.click(button('Create token'));
    await screen.findByTestId('enrollment-token');

    const rowOf = (name: string) => screen.getByText(name, { selector: 'strong' }).closest('li') as HTMLElement;
    fireEvent.click(within(rowOf('Other')).getByRole('button', { name: 'Revoke' }));
    await waitFor(() => expect(within(rowOf('Other')).getByText('Revoked')).toBeTruthy());
    expect(screen.getByTestId('enrollment-token')).toBeTruthy();
    expect((within(rowOf('Other')).getByRole('button', { name: 'Revoke' }) as HTMLButtonElement).disabled).toBe(true);

    fireEvent.click(within(rowOf('Mine')).getByRole('button', { name: 'Revoke' }));
    await waitFor(() => expect(screen.queryByTestId('token-box')).toBeNull());
    expect(fake.callsOf('revoke_integration').map((c) => c.args.id)).toHaveLength(2);
  });

  it('says so when nobody is enrolled', async () => {
    show();
    await ready();
    expect(screen.getByText('No enrolled integrations.')).toBeTruthy();
  });
});

describe('live allow exceptions', () => {
  it('revokes the exceptions only when there are some', async () => {
    fake.snapshot.allowRuleCount = 2;
    fake.handlers.clear_integration_rules = () => {
      fake.snapshot.allowRuleCount = 0;
      return null;
    };
    show();
    await ready();
    expect(screen.getByTestId('exception-count').textContent).toBe('2');
    fireEvent.click(button('Revoke live exceptions'));
    await waitFor(() => expect(screen.getByTestId('exception-count').textContent).toBe('0'));
    expect(button('Revoke live exceptions').disabled).toBe(true);
    expect(fake.callsOf('clear_integration_rules')).toHaveLength(1);
  });
});

describe('permission requests', () => {
  it('labels every state and counts only pending requests', async () => {
    const cases: [RequestState, string][] = [
      ['pending', 'pending'],
      ['ready', 'Approved · awaiting consumption'],
      ['consumed', 'Permission consumed · execution unverified'],
      ['denied', 'denied'],
      ['expired', 'expired'],
    ];
    fake.snapshot.requests = cases.map(([state]) => makeRequest({ state }));
    show();
    await ready();
    const cards = screen.getAllByTestId('permission-request');
    expect(cards.map((card) => within(card).getByTestId('request-state').textContent)).toEqual(
      cases.map(([, label]) => label),
    );
    expect(screen.getByTestId('awaiting-count').textContent).toBe('1 awaiting review');
    // Only the pending card carries decisions and a countdown.
    expect(screen.getAllByRole('button', { name: 'Block' })).toHaveLength(1);
    // A consumed or expired card does not repeat the reason written while it was still open.
    expect(cards.map((card) => within(card).queryByText('Awaiting your decision.') !== null)).toEqual([
      true,
      true,
      false,
      true,
      false,
    ]);
    expect(screen.getAllByTestId('request-countdown')).toHaveLength(1);
  });

  it.each<[string, ActionKind, boolean, [boolean, boolean, boolean], boolean]>([
    // name, kind, service running, disabled [Allow once, Always allow, Block], fine print
    ['file request, service running', 'read_file', true, [false, false, false], false],
    ['file request, service stopped', 'delete_files', false, [true, true, false], false],
    ['shell request, service running', 'shell', true, [false, true, false], true],
    ['PowerShell request, service running', 'power_shell', true, [false, true, false], true],
    ['transfer request, service stopped', 'outbound_transfer', false, [true, true, false], true],
  ])('decision buttons: %s', async (_name, kind, running, disabled, finePrint) => {
    fake.snapshot = makeSnapshot({
      broker: { running, address: running ? 'http://127.0.0.1:4100' : null },
      requests: [makeRequest({ kind })],
    });
    show();
    await ready();
    expect(['Allow once', 'Always allow', 'Block'].map((name) => button(name).disabled)).toEqual(disabled);
    expect(screen.queryByText('Commands and transfers cannot receive persistent exceptions.') !== null).toBe(finePrint);
  });

  it('sends the decision for the chosen request and shows the result', async () => {
    const first = makeRequest({ kind: 'read_file', resource: '/Users/me/a.txt' });
    const second = makeRequest({ kind: 'modify_files', resource: '/Users/me/b.txt' });
    fake.snapshot = makeSnapshot({ broker: { running: false, address: null }, requests: [first, second] });
    fake.handlers.decide_permission = (args) => {
      fake.snapshot.requests = fake.snapshot.requests.map((r) =>
        r.id === args.id ? { ...r, state: 'denied', choice: 'BLOCK' } : r,
      );
      return null;
    };
    show();
    await ready();
    const card = screen.getByText('/Users/me/b.txt').closest('article') as HTMLElement;
    expect(within(card).getByText('Agent · 1 declared file')).toBeTruthy();
    fireEvent.click(within(card).getByRole('button', { name: 'Block' }));
    await waitFor(() => expect(within(card).getByTestId('request-state').textContent).toBe('denied'));
    expect(fake.callsOf('decide_permission')[0].args).toEqual({ id: second.id, choice: 'BLOCK' });
    expect(screen.getByTestId('awaiting-count').textContent).toBe('1 awaiting review');
  });

  it('draws format characters in the agent and resource visibly and warns on that card only', async () => {
    fake.snapshot.requests = [
      makeRequest({ agent: 'Help\u200Ber', resource: '/home/me/report\u202Efdp.exe' }),
      makeRequest({ resource: '/home/me/report.pdf' }),
    ];
    show();
    await ready();
    const [lookalike, plain] = screen.getAllByTestId('permission-request');
    expect(within(lookalike!).getByText('/home/me/report⟨U+202E⟩fdp.exe')).toBeTruthy();
    expect(within(lookalike!).getByText(/^Help⟨U\+200B⟩er · /)).toBeTruthy();
    expect(within(lookalike!).getByTestId('format-warning').textContent).toMatch(/invisible formatting characters/);
    expect(within(plain!).queryByTestId('format-warning')).toBeNull();
  });

  it('shows the empty state without requests', async () => {
    show();
    await ready();
    expect(screen.getByText('No permission requests yet')).toBeTruthy();
    expect(
      screen.getByText('Start the service, enroll an integration, and connect it using the Node SDK.'),
    ).toBeTruthy();
  });

  it('counts the remaining time down every second without calling the core', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
    vi.setSystemTime(new Date('2026-12-16T10:00:00Z'));
    fake.snapshot.requests = [makeRequest({ expiresAt: Date.now() + 65_000 })];
    show();
    await ready();
    const countdown = screen.getByTestId('request-countdown');
    expect(countdown.textContent).toBe('1:05 left');
    const callsBefore = fake.calls.length;
    await act(async () => {
      vi.advanceTimersByTime(1000);
    });
    expect(countdown.textContent).toBe('1:04 left');
    await act(async () => {
      vi.advanceTimersByTime(1000);
    });
    expect(countdown.textContent).toBe('1:03 left');
    expect(fake.calls.length).toBe(callsBefore);
    // Past the expiry the countdown rests at zero until a refresh reports the new state.
    await act(async () => {
      vi.setSystemTime(new Date('2026-12-16T10:02:00Z'));
      vi.advanceTimersByTime(1000);
    });
    expect(countdown.textContent).toBe('0:00 left');
  });
});

describe('keyboard focus across refreshes and decisions', () => {
  // The webview drops the focus of a control that turns disabled; jsdom keeps it (and will not
  // blur a disabled control), so the test drops it itself: focus a stand-in, then remove it.
  const dropFocusWhenDisabled = (element: HTMLButtonElement) => {
    if (!element.disabled || document.activeElement !== element) return;
    const standIn = document.body.appendChild(document.createElement('input'));
    standIn.focus();
    standIn.remove();
  };

  it('gives the focus back to the button a refresh disabled for a moment', async () => {
    fake.snapshot = makeSnapshot({
      broker: { running: true, address: 'http://127.0.0.1:4100' },
      requests: [makeRequest()],
    });
    show();
    await ready();
    const block = button('Block');
    await waitFor(() => expect(block.disabled).toBe(false));
    block.focus();
    let answer!: (value: unknown) => void;
    fake.handlers.get_live_snapshot = () => new Promise((resolve) => (answer = resolve));
    fireEvent.click(button('Refresh'));
    await waitFor(() => expect(block.disabled).toBe(true));
    dropFocusWhenDisabled(block);
    expect(document.activeElement).toBe(document.body);
    await act(async () => answer(JSON.parse(JSON.stringify(fake.snapshot))));
    await waitFor(() => expect(block.disabled).toBe(false));
    // The focus comes back in an effect after the render that enables the button.
    await waitFor(() => expect(document.activeElement).toBe(block));
  });

  it('moves the focus to the request card once its decision buttons are gone', async () => {
    const request = makeRequest();
    fake.snapshot = makeSnapshot({ broker: { running: true, address: 'http://127.0.0.1:4100' }, requests: [request] });
    fake.handlers.decide_permission = () => {
      fake.snapshot.requests = [{ ...request, state: 'denied', choice: 'BLOCK' }];
      return null;
    };
    show();
    await ready();
    const card = screen.getByTestId('permission-request');
    const block = within(card).getByRole('button', { name: 'Block' }) as HTMLButtonElement;
    await waitFor(() => expect(block.disabled).toBe(false));
    block.focus();
    expect(document.activeElement).toBe(block);
    fireEvent.click(block);
    await waitFor(() => expect(card.getAttribute('data-state')).toBe('denied'));
    // The decided state may render before the command's busy state ends, which moves the focus.
    await waitFor(() => expect(document.activeElement).toBe(card));
  });
});

describe('announcements', () => {
  it('announces a new pending request politely at the refresh that brings it, once', async () => {
    fake.snapshot = makeSnapshot({
      broker: { running: true, address: 'http://127.0.0.1:4100' },
      requests: [makeRequest()],
    });
    show();
    await ready();
    const region = screen.getByTestId('live-announcer');
    expect(region.getAttribute('aria-live')).toBe('polite');
    // What was there on opening the page is not announced.
    expect(region.textContent).toBe('');
    fake.snapshot = {
      ...fake.snapshot,
      requests: [makeRequest({ kind: 'modify_files', agent: 'Docs agent' }), ...fake.snapshot.requests],
    };
    fireEvent.click(button('Refresh'));
    await waitFor(() => expect(region.textContent).toBe('New permission request: Modify files by Docs agent.'));
    await waitFor(() => expect(button('Refresh').disabled).toBe(false));
    fireEvent.click(button('Refresh'));
    await waitFor(() => expect(region.textContent).toBe(''));
  });

  it('never puts a ticking countdown inside a live region', async () => {
    fake.snapshot.requests = [makeRequest()];
    show();
    await ready();
    const countdown = screen.getByTestId('request-countdown');
    expect(countdown.getAttribute('aria-live')).toBe('off');
    expect(
      countdown.parentElement!.closest(
        '[aria-live]:not([aria-live="off"]), [role="status"], [role="alert"], [role="log"]',
      ),
    ).toBeNull();
  });
});

describe('permanent grants', () => {
  it('asks before "Always allow" on a critical request, and not on a caution one', async () => {
    const key = makeRequest({ risk: 'CRITICAL', agent: 'Coder', resource: '/home/ana/.ssh/id_ed25519' });
    const note = makeRequest({ risk: 'CAUTION', resource: '/home/ana/notes.txt' });
    fake.snapshot = makeSnapshot({
      broker: { running: true, address: 'http://127.0.0.1:4100' },
      requests: [key, note],
    });
    show();
    await ready();
    const card = (id: string) =>
      screen.getAllByTestId('permission-request').find((c) => c.dataset.requestId === id) as HTMLElement;

    fireEvent.click(within(card(key.id)).getByRole('button', { name: 'Always allow' }));
    const dialog = screen.getByRole('alertdialog', { name: 'Always allow this critical action?' });
    expect(dialog.textContent).toContain('From now on, Coder may do this without asking you');
    expect(dialog.textContent).toContain('/home/ana/.ssh/id_ed25519');
    expect(fake.callsOf('decide_permission')).toHaveLength(0);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(fake.callsOf('decide_permission')).toHaveLength(0);

    fireEvent.click(within(card(key.id)).getByRole('button', { name: 'Always allow' }));
    fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Always allow' }));
    await waitFor(() => expect(fake.callsOf('decide_permission')).toHaveLength(1));
    expect(fake.callsOf('decide_permission')[0].args).toEqual({ id: key.id, choice: 'ALWAYS_ALLOW' });

    await waitFor(() => expect(within(card(note.id)).getByRole('button', { name: 'Always allow' })).toBeTruthy());
    await waitFor(() =>
      expect((within(card(note.id)).getByRole('button', { name: 'Always allow' }) as HTMLButtonElement).disabled).toBe(
        false,
      ),
    );
    fireEvent.click(within(card(note.id)).getByRole('button', { name: 'Always allow' }));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    await waitFor(() => expect(fake.callsOf('decide_permission')).toHaveLength(2));
  });

  it('lists the allow exceptions and revokes one on its own', async () => {
    const rules = [
      {
        clientId: 'c1',
        clientName: 'Coder',
        kind: 'read_file',
        resource: '/home/ana/.ssh/id_ed25519',
        fileCount: 1,
        createdAt: '2026-12-16T09:00:00+00:00',
      },
      {
        clientId: 'c1',
        clientName: 'Coder',
        kind: 'delete_files',
        resource: '/home/ana/build',
        fileCount: 42,
        createdAt: null,
      },
    ];
    fake.snapshot = makeSnapshot({ allowRuleCount: 2 });
    fake.handlers.list_integration_rules = () => rules;
    fake.handlers.revoke_integration_rule = () => {
      rules.splice(1, 1);
      fake.snapshot.allowRuleCount = 1;
      return null;
    };
    show();
    const rows = await screen.findAllByTestId('allow-rule');
    expect(rows.map((row) => row.textContent)).toEqual([
      expect.stringContaining('Coder · Read a file · 1 declared file/home/ana/.ssh/id_ed25519Allowed '),
      expect.stringContaining('Coder · Delete files · 42 declared files/home/ana/buildApproval date no longer stored'),
    ]);
    fireEvent.click(screen.getByRole('button', { name: 'Revoke exception for Coder: Delete files /home/ana/build' }));
    await waitFor(() => expect(screen.getAllByTestId('allow-rule')).toHaveLength(1));
    expect(fake.callsOf('revoke_integration_rule')[0].args).toEqual({
      clientId: 'c1',
      kind: 'delete_files',
      resource: '/home/ana/build',
      fileCount: 42,
    });
  });
});
