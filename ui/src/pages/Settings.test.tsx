import { fireEvent, screen, render, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { App } from '../App';
import { DEFAULT_SETTINGS, installDesktop, makeSnapshot } from '../testing/fakeDesktop';
import type { Settings } from '../frame/types';

// A small stand-in for the core's settings store: refuses relative folders like the core does.
function settingsDesktop(allowRuleCount = 0) {
  let settings: Settings = DEFAULT_SETTINGS;
  let rules = allowRuleCount;
  return installDesktop(({ cmd, args }) => {
    if (cmd === 'save_settings') {
      const next = args.settings as Settings;
      if (next.protectedFolders.some((f) => !/^([A-Za-z]:[\\/]|\/.)/.test(f))) {
        throw new Error('Protected folders must be absolute Windows or macOS paths without dot segments.');
      }
      settings = next;
    } else if (cmd === 'clear_allow_rules') {
      rules = 0;
    } else if (cmd !== 'get_snapshot') {
      throw new Error('Not part of this test.');
    }
    return makeSnapshot([], settings, rules);
  });
}

async function openSettings() {
  render(<App />);
  await userEvent.click(screen.getByTestId('nav-settings'));
  return screen.findByRole('textbox', { name: 'Protected folders' }) as Promise<HTMLTextAreaElement>;
}

// The whole edit as one change: typing key by key re-renders the app per key and proves nothing more.
function append(field: HTMLTextAreaElement | HTMLInputElement, text: string) {
  fireEvent.change(field, { target: { value: field.value + text } });
}

const status = () => screen.getByTestId('settings-status').textContent;
const saveButton = () => screen.getByRole('button', { name: 'Save settings' }) as HTMLButtonElement;

describe('Settings page', () => {
  it('saves trimmed lists, then reads clean and saved until the next edit', async () => {
    const desktop = settingsDesktop();
    const folders = await openSettings();
    expect(folders.value).toBe('C:\\Users\\Demo\\Documents\\Finance\nC:\\Users\\Demo\\Documents\\Personal');
    expect(screen.getByText('One absolute folder path per line, such as /home/you/Finance or ~/Finance.')).toBeTruthy();
    expect(status()).toBe('Settings apply to agents’ next requests and to simulations.');
    expect(saveButton().disabled).toBe(true);

    append(folders, '\n\n   /Users/demo/Taxes   \n');
    append(
      screen.getByRole('textbox', { name: 'Trusted applications' }) as HTMLTextAreaElement,
      ' Code assistant.exe ',
    );
    await userEvent.click(screen.getByRole('radio', { name: /Strict/ }));
    expect(status()).toBe('You have unsaved changes.');
    await userEvent.click(saveButton());

    await waitFor(() => expect(status()).toBe('Settings saved on this device.'));
    expect(desktop.callsOf('save_settings')[0].args).toEqual({
      settings: {
        protectedFolders: [...DEFAULT_SETTINGS.protectedFolders, '/Users/demo/Taxes'],
        trustedApplications: ['Code assistant.exe'],
        blockedApplications: [],
        protectionLevel: 'strict',
      },
    });
    expect(screen.getByRole('status').textContent).toContain('Settings saved locally.');
    expect(folders.value.endsWith('/Users/demo/Taxes')).toBe(true);
    expect(saveButton().disabled).toBe(true);

    append(folders, ' ');
    expect(status()).toBe('You have unsaved changes.');
  });

  it('keeps the edited text and shows the core sentence when a save is refused', async () => {
    settingsDesktop();
    const folders = await openSettings();
    fireEvent.change(folders, { target: { value: 'Documents' } });
    await userEvent.click(saveButton());
    expect((await screen.findByTestId('error-banner')).textContent).toContain(
      'Protected folders must be absolute Windows or macOS paths without dot segments.',
    );
    expect(folders.value).toBe('Documents');
    expect(status()).toBe('You have unsaved changes.');
  });

  it('revokes exceptions without confirmation and disables the button at zero', async () => {
    const desktop = settingsDesktop(3);
    await openSettings();
    expect(screen.getByTestId('allow-rule-count').textContent).toBe('3');
    const revoke = screen.getByRole('button', { name: 'Revoke all exceptions' }) as HTMLButtonElement;
    await userEvent.click(revoke);
    await waitFor(() => expect(screen.getByTestId('allow-rule-count').textContent).toBe('0'));
    expect(revoke.disabled).toBe(true);
    expect(desktop.callsOf('clear_allow_rules')).toHaveLength(1);
    expect(screen.getByRole('status').textContent).toContain('All allow exceptions revoked.');
  });
});

describe('Settings folders from this computer', () => {
  it('adds a chosen folder to the list and protects the ticked sensitive folders with one click', async () => {
    let settings: Settings = DEFAULT_SETTINGS;
    const desktop = installDesktop(({ cmd, args }) => {
      if (cmd === 'list_sensitive_folders')
        return [
          { path: '/home/ana/.ssh', label: 'SSH keys' },
          { path: '/home/ana/.aws', label: 'AWS credentials' },
          { path: '/home/ana/Documents', label: 'Documents' },
        ];
      if (cmd === 'choose_folder') return '/home/ana/Taxes';
      if (cmd === 'save_settings') settings = args.settings as Settings;
      if (cmd === 'get_live_snapshot') throw new Error('Not part of this test.');
      return makeSnapshot([], settings);
    });
    const folders = await openSettings();
    const section = await screen.findByTestId('sensitive-folders-section');
    const boxes = () => within(section).queryAllByRole('checkbox') as HTMLInputElement[];
    expect(boxes().map((box) => [box.value, box.checked])).toEqual([
      ['/home/ana/.ssh', true],
      ['/home/ana/.aws', true],
      ['/home/ana/Documents', true],
    ]);

    // The chooser's folder joins the unsaved list.
    await userEvent.click(screen.getByRole('button', { name: 'Choose folder…' }));
    await waitFor(() => expect(folders.value.endsWith('\n/home/ana/Taxes')).toBe(true));
    expect(status()).toBe('You have unsaved changes.');

    // One click protects the ticked ones; the unsaved chooser line stays in the editor.
    await userEvent.click(boxes()[2]);
    await userEvent.click(within(section).getByRole('button', { name: 'Protect 2 folders' }));
    await waitFor(() => expect(desktop.callsOf('save_settings')).toHaveLength(1));
    expect((desktop.callsOf('save_settings')[0].args.settings as Settings).protectedFolders).toEqual([
      ...DEFAULT_SETTINGS.protectedFolders,
      '/home/ana/.ssh',
      '/home/ana/.aws',
    ]);
    await waitFor(() => expect(boxes().map((box) => box.value)).toEqual(['/home/ana/Documents']));
    expect(folders.value.split('\n')).toEqual([
      ...DEFAULT_SETTINGS.protectedFolders,
      '/home/ana/Taxes',
      '/home/ana/.ssh',
      '/home/ana/.aws',
    ]);
  });

  it('drops blank lines from the folder list when saving, so a refused line number matches the box', async () => {
    installDesktop(({ cmd }) => {
      if (cmd === 'save_settings') throw new Error('Line 2: Protected folders must be absolute paths.');
      if (cmd === 'get_snapshot') return makeSnapshot();
      throw new Error('Not part of this test.');
    });
    const folders = await openSettings();
    fireEvent.change(folders, { target: { value: '/home/ana\n\n  notes  \n' } });
    await userEvent.click(saveButton());
    expect((await screen.findByTestId('error-banner')).textContent).toContain('Line 2:');
    expect(folders.value).toBe('/home/ana\nnotes');
  });
});
