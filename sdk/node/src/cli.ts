#!/usr/bin/env node
// korvane-permit: asks the Korvane broker for a one-time permission from a shell script or agent hook.
// Exit 0 only when the action is permitted (and the grant consumed), 1 when denied or expired,
// 2 on any error, bad usage or a request for help: `korvane-permit … && action` must never run
// the action without a grant. One sentence goes to stderr. The token comes only from the
// environment or the config file, never from the command line where other users could see it.

import { KorvaneClient } from './client.js';
import { defaultConfigPath } from './config.js';
import { ACTION_KINDS, isActionKind, type PermissionAction, type PermissionResult } from './types.js';

export const EXIT_PERMITTED = 0;
export const EXIT_REFUSED = 1;
export const EXIT_ERROR = 2;

/** Printed once on stderr while the request waits for the user; output and exit codes are otherwise unchanged. */
export const WAITING = 'Waiting for your decision in Korvane (up to 2 minutes)…';

const HELP = `Usage: korvane-permit <kind> <resource> [--count N] [options]

Asks the local Korvane broker for permission to perform one action, waits while the
user decides in the Korvane window (at most two minutes), and consumes the grant.

  <kind>       ${ACTION_KINDS.join(', ')}
  <resource>   an absolute file path for read_file, delete_files, modify_files and
               launch_executable; the literal "command" for shell and power_shell;
               the literal "outbound" for outbound_transfer
  --count N    number of files the action touches (default 1 for read_file,
               delete_files and modify_files, 0 otherwise)

Options:
  --endpoint URL     broker address, http://127.0.0.1:PORT (else KORVANE_ENDPOINT or the config file)
  --config PATH      config file with {"endpoint": ..., "token": ...}
                     (default ${defaultConfigPath()})
  --timeout SECONDS  give up waiting after this long (default 125)
  -h, --help         show this help

The token is read from KORVANE_TOKEN or the config file only.

Exit status: 0 permitted (the action may run once), 1 denied or expired, 2 error, usage or
this help. Only 0 means a grant was received and consumed.
Send metadata only: never commands, prompts, payloads or URLs.
`;

export interface ParsedArgs {
  help?: boolean;
  action?: PermissionAction;
  endpoint?: string;
  configPath?: string;
  timeoutMs?: number;
}

/** Parses the command line; a string result is the usage problem. */
export function parseArgs(argv: readonly string[]): ParsedArgs | string {
  const positional: string[] = [];
  const out: ParsedArgs = {};
  let count: number | undefined;
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i] as string;
    if (arg === '--') {
      positional.push(...argv.slice(i + 1));
      break;
    }
    if (arg === '-h' || arg === '--help') return { help: true };
    if (!arg.startsWith('--') || arg === '-') {
      positional.push(arg);
      continue;
    }
    const eq = arg.indexOf('=');
    const name = eq < 0 ? arg : arg.slice(0, eq);
    if (!['--count', '--endpoint', '--config', '--timeout'].includes(name)) return `unknown option ${name}`;
    const value: string | undefined = eq < 0 ? argv[++i] : arg.slice(eq + 1);
    if (value === undefined) return `${name} needs a value`;
    switch (name) {
      case '--count':
        if (!/^\d{1,10}$/.test(value)) return '--count must be a whole number of files';
        count = Number(value);
        break;
      case '--endpoint':
        out.endpoint = value;
        break;
      case '--config':
        out.configPath = value;
        break;
      case '--timeout': {
        const seconds = Number(value);
        if (!/^\d+(\.\d+)?$/.test(value) || !(seconds > 0)) return '--timeout must be a positive number of seconds';
        out.timeoutMs = Math.round(seconds * 1000);
        break;
      }
    }
  }
  if (positional.length !== 2) return 'expected a kind and a resource';
  const [kind, resource] = positional as [string, string];
  if (!isActionKind(kind)) return `unknown kind "${kind}"`;
  out.action = count === undefined ? { kind, resource } : { kind, resource, fileCount: count };
  return out;
}

/** The one sentence printed for a result, and the exit status that goes with it. */
export function describe(result: PermissionResult): { code: number; sentence: string } {
  switch (result.status) {
    case 'permitted':
      return { code: EXIT_PERMITTED, sentence: 'Permission granted; the action may run once.' };
    case 'denied':
      return {
        code: EXIT_REFUSED,
        sentence: result.reason ? `Permission denied: ${result.reason}` : 'Permission denied.',
      };
    case 'expired':
      return { code: EXIT_REFUSED, sentence: 'The permission request expired without a grant; submit a new request.' };
    case 'error':
      return { code: EXIT_ERROR, sentence: `korvane-permit: ${result.message}` };
  }
}

export async function main(argv: readonly string[]): Promise<number> {
  const parsed = parseArgs(argv);
  if (typeof parsed === 'string') {
    process.stderr.write(`korvane-permit: ${parsed}; run korvane-permit --help for usage.\n`);
    return EXIT_ERROR;
  }
  if (parsed.help || parsed.action === undefined) {
    process.stdout.write(HELP);
    return EXIT_ERROR;
  }
  const abort = new AbortController();
  const onSignal = () => abort.abort();
  process.once('SIGINT', onSignal);
  process.once('SIGTERM', onSignal);
  try {
    const client = new KorvaneClient({ endpoint: parsed.endpoint, configPath: parsed.configPath });
    const result = await client.request(parsed.action, {
      timeoutMs: parsed.timeoutMs,
      signal: abort.signal,
      onPending: () => process.stderr.write(`${WAITING}\n`),
    });
    const { code, sentence } = describe(result);
    process.stderr.write(`${sentence}\n`);
    return code;
  } finally {
    process.off('SIGINT', onSignal);
    process.off('SIGTERM', onSignal);
  }
}

if (require.main === module) {
  main(process.argv.slice(2)).then(
    (code) => {
      process.exitCode = code;
    },
    (err: unknown) => {
      process.stderr.write(`korvane-permit: unexpected failure: ${err instanceof Error ? err.message : String(err)}\n`);
      process.exitCode = EXIT_ERROR;
    },
  );
}
