// Pure helpers of the Settings editor: list <-> text conversion and the unsaved-changes test.
import type { ProtectionLevel, Settings } from '../frame/types';

export interface EditorState {
  folders: string;
  trusted: string;
  blocked: string;
  level: ProtectionLevel;
}

export function joinLines(list: readonly string[]): string {
  return list.join('\n');
}

/** Splits at line breaks, trims every line and drops the empty ones. */
export function splitLines(text: string): string[] {
  return text
    .split(/\r\n|\r|\n/)
    .map((line) => line.trim())
    .filter((line) => line.length > 0);
}

/** The text with `line` added as its last line (no blank line in between). */
export function appendLine(text: string, line: string): string {
  const body = text.replace(/\s+$/, '');
  return body === '' ? line : `${body}\n${line}`;
}

export function editorFrom(settings: Settings): EditorState {
  return {
    folders: joinLines(settings.protectedFolders),
    trusted: joinLines(settings.trustedApplications),
    blocked: joinLines(settings.blockedApplications),
    level: settings.protectionLevel,
  };
}

/** Compares the raw texts with the saved lists, so whitespace-only edits still count until saved. */
export function hasUnsavedChanges(editor: EditorState, saved: Settings): boolean {
  return (
    editor.folders !== joinLines(saved.protectedFolders) ||
    editor.trusted !== joinLines(saved.trustedApplications) ||
    editor.blocked !== joinLines(saved.blockedApplications) ||
    editor.level !== saved.protectionLevel
  );
}

export function settingsFrom(editor: EditorState): Settings {
  return {
    protectedFolders: splitLines(editor.folders),
    trustedApplications: splitLines(editor.trusted),
    blockedApplications: splitLines(editor.blocked),
    protectionLevel: editor.level,
  };
}
