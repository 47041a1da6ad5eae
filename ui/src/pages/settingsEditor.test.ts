import { describe, expect, it } from 'vitest';
import { DEFAULT_SETTINGS } from '../testing/fakeDesktop';
import { editorFrom, hasUnsavedChanges, settingsFrom, splitLines } from './settingsEditor';

describe('settings editor', () => {
  it('turns text into a list by trimming lines and dropping blank ones', () => {
    expect(splitLines('  C:\\A  \r\n\n\t\n/Users/b\rC:\\c ')).toEqual(['C:\\A', '/Users/b', 'C:\\c']);
    expect(splitLines('')).toEqual([]);
  });

  it('starts clean and counts any text or level edit, whitespace included, as unsaved', () => {
    const editor = editorFrom(DEFAULT_SETTINGS);
    expect(hasUnsavedChanges(editor, DEFAULT_SETTINGS)).toBe(false);
    expect(settingsFrom(editor)).toEqual(DEFAULT_SETTINGS);
    const edits = [
      { folders: editor.folders + '\n' },
      { folders: ' ' + editor.folders },
      { trusted: 'Code assistant.exe' },
      { blocked: '\n' },
      { level: 'strict' as const },
    ];
    for (const edit of edits) expect(hasUnsavedChanges({ ...editor, ...edit }, DEFAULT_SETTINGS)).toBe(true);
  });
});
