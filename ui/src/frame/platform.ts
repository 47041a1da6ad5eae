// Which operating system the window runs on, for the few texts that name one (path examples,
// process-name examples). Read from the webview's own user agent; nothing is asked of the core.
export type Platform = 'linux' | 'macos' | 'windows';

export function detectPlatform(userAgent: string = navigator.userAgent): Platform {
  if (/Windows/i.test(userAgent)) return 'windows';
  if (/Macintosh|Mac OS X/i.test(userAgent)) return 'macos';
  // WebKitGTK reports "X11; Linux x86_64" (or similar); Linux is also the default.
  return 'linux';
}

export interface PlatformTexts {
  /** The line under "Protected folders". */
  folderHint: string;
  /** The empty state of the observations list. */
  monitorEmpty: string;
  /** The hint above the candidate executable names. */
  namesHint: string;
  /** Placeholder examples of application names. */
  trustedExample: string;
  blockedExample: string;
}

const TEXTS: Record<Platform, PlatformTexts> = {
  linux: {
    folderHint: 'One absolute folder path per line, such as /home/you/Finance or ~/Finance.',
    monitorEmpty: 'Start monitoring to collect real metadata from this computer.',
    namesHint:
      'Exact process names, one per line, such as claude, codex or cursor. A matching name is a candidate, not a verified AI agent.',
    trustedExample: 'e.g. My coding agent',
    blockedExample: 'e.g. Untrusted agent',
  },
  macos: {
    folderHint: 'One absolute folder path per line, such as /Users/you/Finance or ~/Finance.',
    monitorEmpty: 'Start monitoring on Windows or macOS to collect real metadata.',
    namesHint:
      'Exact basenames, one per line: claude or Cursor on Mac; codex.exe on Windows. A matching name is a candidate, not a verified AI agent.',
    trustedExample: 'e.g. Code assistant',
    blockedExample: 'e.g. Untrusted agent',
  },
  windows: {
    folderHint: 'One absolute folder path per line, such as C:\\Finance.',
    monitorEmpty: 'Start monitoring on Windows or macOS to collect real metadata.',
    namesHint:
      'Exact basenames, one per line: claude or Cursor on Mac; codex.exe on Windows. A matching name is a candidate, not a verified AI agent.',
    trustedExample: 'e.g. Code assistant.exe',
    blockedExample: 'e.g. Untrusted agent.exe',
  },
};

export function platformTexts(platform: Platform = detectPlatform()): PlatformTexts {
  return TEXTS[platform];
}
