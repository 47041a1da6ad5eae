#!/usr/bin/env node
// korvane-mcp-guard: put any stdio MCP server under the user's Korvane policy by starting it through
// the guard. Every tools/call waits for a one-time permission; everything else passes unchanged.
// A bad command line or mapping file stops the guard before the server starts (exit 2).

import { KorvaneClient } from '../client.js';
import { defaultConfigPath } from '../config.js';
import { McpGuard } from './guard.js';
import { loadMapping, type Mapping } from './mapping.js';

const HELP = `Usage: korvane-mcp-guard [--name NAME] [--map FILE] -- SERVER_COMMAND [ARGS...]

Starts the MCP server SERVER_COMMAND and relays its stdio. Before each tool call reaches the
server, asks Korvane for a one-time permission and waits (at most two minutes) for your
decision; a refused call returns a tool error and never reaches the server.

Options:
  --name NAME        name used in the guard's messages (default: the server's own name)
  --map FILE         JSON mapping file; its rules override the built-in ones per tool name
  --endpoint URL     broker address, http://127.0.0.1:PORT (else KORVANE_ENDPOINT or the config file)
  --config PATH      config file with {"endpoint": ..., "token": ...}
                     (default ${defaultConfigPath()})
  -h, --help         show this help

The token is read from KORVANE_TOKEN or the config file only, and is not passed to the server.
`;

export interface GuardArgs {
  help?: boolean;
  name?: string;
  map?: string;
  endpoint?: string;
  configPath?: string;
  command?: string;
  args: string[];
}

/** Parses the command line; a string result is the usage problem. */
export function parseGuardArgs(argv: readonly string[]): GuardArgs | string {
  const out: GuardArgs = { args: [] };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i] as string;
    if (arg === '--') {
      const [command, ...rest] = argv.slice(i + 1);
      if (command === undefined || command === '') return 'expected the server command after --';
      out.command = command;
      out.args = rest;
      return out;
    }
    if (arg === '-h' || arg === '--help') return { help: true, args: [] };
    const eq = arg.indexOf('=');
    const name = eq < 0 ? arg : arg.slice(0, eq);
    if (!['--name', '--map', '--endpoint', '--config'].includes(name)) {
      return arg.startsWith('-') ? `unknown option ${name}` : 'put -- before the server command';
    }
    const value: string | undefined = eq < 0 ? argv[++i] : arg.slice(eq + 1);
    if (value === undefined || value === '') return `${name} needs a value`;
    if (name === '--name') out.name = value;
    else if (name === '--map') out.map = value;
    else if (name === '--endpoint') out.endpoint = value;
    else out.configPath = value;
  }
  return 'expected -- and the server command';
}

export async function main(argv: readonly string[]): Promise<number> {
  const parsed = parseGuardArgs(argv);
  if (typeof parsed === 'string') {
    process.stderr.write(`korvane-mcp-guard: ${parsed}; run korvane-mcp-guard --help for usage.\n`);
    return 2;
  }
  if (parsed.help || parsed.command === undefined) {
    process.stderr.write(HELP);
    return 2;
  }
  let mapping: Mapping = new Map();
  if (parsed.map !== undefined) {
    const loaded = loadMapping(parsed.map);
    if (typeof loaded === 'string') {
      process.stderr.write(`korvane-mcp-guard: ${loaded}\n`);
      return 2;
    }
    mapping = loaded;
  }
  const korvane = new KorvaneClient({ endpoint: parsed.endpoint, configPath: parsed.configPath });
  const guard = new McpGuard({
    command: parsed.command,
    args: parsed.args,
    name: parsed.name,
    mapping,
    korvane,
    cwd: process.cwd(),
  });
  const stop = () => void guard.stop();
  process.once('SIGINT', stop);
  process.once('SIGTERM', stop);
  return guard.run();
}

if (require.main === module) {
  main(process.argv.slice(2)).then(
    (code) => process.exit(code),
    (err: unknown) => {
      process.stderr.write(
        `korvane-mcp-guard: unexpected failure: ${err instanceof Error ? err.message : String(err)}\n`,
      );
      process.exit(2);
    },
  );
}
