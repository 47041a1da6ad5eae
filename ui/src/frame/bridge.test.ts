import { describe, expect, it } from 'vitest';
import { DESKTOP_ONLY_MESSAGE, invoke, insideDesktopShell } from './bridge';
import { installDesktop } from '../testing/fakeDesktop';

describe('invoke', () => {
  it('rejects at once outside the desktop shell and sends nothing', async () => {
    expect(insideDesktopShell()).toBe(false);
    await expect(invoke('get_snapshot')).rejects.toThrow(DESKTOP_ONLY_MESSAGE);
    expect(DESKTOP_ONLY_MESSAGE).toMatch(/local security database is only available in the desktop application\.$/);
  });

  it('posts the command as JSON text and parses the JSON text it gets back', async () => {
    const desktop = installDesktop(({ cmd }) => (cmd === 'decide_event' ? { ok: [1, 2] } : null));
    await expect(invoke('decide_event', { id: 'e1', choice: 'BLOCK' })).resolves.toEqual({ ok: [1, 2] });
    await expect(invoke('clear_allow_rules')).resolves.toBeNull();
    expect(desktop.calls).toEqual([
      { cmd: 'decide_event', args: { id: 'e1', choice: 'BLOCK' } },
      { cmd: 'clear_allow_rules', args: {} },
    ]);
  });

  it('passes the core sentence through unchanged on failure', async () => {
    installDesktop(() => {
      throw new Error('Event not found.');
    });
    await expect(invoke('decide_event', { id: 'x', choice: 'BLOCK' })).rejects.toThrow(/^Event not found\.$/);
  });
});
