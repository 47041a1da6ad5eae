import { describe, expect, test } from 'vitest';
import { hasFormatCharacters, visibleText } from './visibleText';

describe('visibleText', () => {
  test.each([
    ['right-to-left override', '/home/me/report\u202Efdp.exe', '/home/me/report⟨U+202E⟩fdp.exe'],
    ['zero-width space and joiner', 'rm\u200B-rf\u200D', 'rm⟨U+200B⟩-rf⟨U+200D⟩'],
    ['isolates and byte-order mark', '\u2066a\u2069\uFEFF', '⟨U+2066⟩a⟨U+2069⟩⟨U+FEFF⟩'],
    ['tag character outside the basic plane', 'x\u{E0041}', 'x⟨U+E0041⟩'],
    ['soft hyphen', 'pay\u00ADroll', 'pay⟨U+00AD⟩roll'],
    ['ordinary text, accents and emoji kept', 'C:\\Users\\Zoë\\🙂 notes.md', 'C:\\Users\\Zoë\\🙂 notes.md'],
    ['right-to-left letters kept', '/tmp/שלום', '/tmp/שלום'],
  ])('%s', (_name, input, shown) => {
    expect(visibleText(input)).toBe(shown);
    expect(hasFormatCharacters(input)).toBe(input !== shown);
  });

  test('any of several texts, absent ones ignored', () => {
    expect(hasFormatCharacters('agent', null, undefined, '/a\u202E')).toBe(true);
    expect(hasFormatCharacters('agent', null, '/a')).toBe(false);
  });
});
