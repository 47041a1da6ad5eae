// Text from agents and processes (resources, agent and process names) is shown to the person who
// decides on it. Unicode format characters (category Cf: bidirectional overrides and isolates,
// zero-width spaces and joiners, the byte-order mark, …) are invisible or reorder what follows,
// so "/home/me/report\u202Efdp.exe" would read as a PDF. They are drawn as ⟨U+202E⟩ instead.

const FORMAT_CHARACTER = /\p{Cf}/gu;

/** The text with every format character replaced by a visible ⟨U+XXXX⟩ marker. */
export function visibleText(text: string): string {
  return text.replace(
    FORMAT_CHARACTER,
    (c) => `⟨U+${(c.codePointAt(0) ?? 0).toString(16).toUpperCase().padStart(4, '0')}⟩`,
  );
}

/** Whether any of the texts holds a format character. */
export function hasFormatCharacters(...texts: ReadonlyArray<string | null | undefined>): boolean {
  return texts.some((text) => text != null && /\p{Cf}/u.test(text));
}

/** The short warning shown next to text that held format characters. */
export const FORMAT_WARNING =
  'Contains invisible formatting characters, shown as ⟨U+…⟩: the name may not be what it appears to be.';
