// How korvane-mcp-guard turns one MCP tools/call into the permission requests it asks Korvane for.
// A built-in rule reads the tool's shape (the verbs in its name, the arguments that hold paths); a
// user's mapping file overrides it per tool name. A call the rules cannot describe is asked as a
// command, so nothing reaches a server unasked.

import { readFileSync, realpathSync } from 'node:fs';
import { homedir } from 'node:os';
import { basename, dirname, isAbsolute, join, resolve } from 'node:path';
import { ACTION_KINDS, isActionKind, type ActionKind, type PermissionAction } from '../types.js';

/** How one tool is asked about. `paths` names the arguments that hold the paths it touches. */
export interface ToolRule {
  kind: ActionKind;
  paths: readonly string[];
  /** Asked as a command, which Korvane always puts before the user (a request cannot carry the path then). */
  suspicious: boolean;
}

/** What the guard asks for one call: one request per path, or a refusal sentence without asking. */
export interface CallPlan {
  /** The rule applied; undefined when neither the mapping file nor the default rules knew the tool. */
  rule: ToolRule | undefined;
  source: 'mapping file' | 'default' | 'unknown';
  actions: PermissionAction[];
  /** Set when the call cannot be asked about at all; it is refused with this sentence. */
  refusal?: string;
}

export type Mapping = ReadonlyMap<string, ToolRule>;

/** A call naming more paths than this is refused rather than turned into a flood of questions. */
export const MAX_PATHS_PER_CALL = 32;

const FILE_KINDS: readonly ActionKind[] = ['read_file', 'delete_files', 'modify_files', 'launch_executable'];
const COMMAND: PermissionAction = { kind: 'shell', resource: 'command', fileCount: 0 };
const TRANSFER: PermissionAction = { kind: 'outbound_transfer', resource: 'outbound', fileCount: 0 };

// Verbs in a tool's name, most consequential first: a name that both reads and deletes is a delete.
const VERBS: ReadonlyArray<[ActionKind, ReadonlySet<string>]> = [
  ['delete_files', new Set(['delete', 'remove', 'rm', 'rmdir', 'unlink', 'trash', 'erase', 'purge', 'destroy'])],
  [
    'shell',
    new Set(['run', 'exec', 'execute', 'shell', 'command', 'cmd', 'bash', 'sh', 'spawn', 'terminal', 'eval', 'script']),
  ],
  [
    'outbound_transfer',
    new Set([
      'fetch',
      'post',
      'upload',
      'send',
      'download',
      'http',
      'https',
      'request',
      'curl',
      'wget',
      'browse',
      'navigate',
      'webhook',
      'email',
      'mail',
      'publish',
      'push',
    ]),
  ],
  [
    'modify_files',
    new Set([
      'write',
      'edit',
      'move',
      'mv',
      'rename',
      'create',
      'mkdir',
      'make',
      'update',
      'append',
      'patch',
      'copy',
      'cp',
      'save',
      'replace',
      'insert',
      'touch',
      'chmod',
      'chown',
      'set',
    ]),
  ],
  [
    'read_file',
    new Set([
      'read',
      'get',
      'list',
      'ls',
      'search',
      'find',
      'view',
      'cat',
      'open',
      'stat',
      'tree',
      'info',
      'glob',
      'grep',
      'head',
      'tail',
      'show',
      'describe',
    ]),
  ],
];

/** Argument names that hold a path (or a list of paths) in common tool shapes. */
export const PATH_ARGUMENTS: readonly string[] = [
  'path',
  'paths',
  'file',
  'files',
  'filePath',
  'file_path',
  'filename',
  'fileName',
  'source',
  'destination',
  'src',
  'dest',
  'target',
  'oldPath',
  'newPath',
  'old_path',
  'new_path',
  'directory',
  'dir',
  'folder',
];

/** "read_text_file", "readTextFile", "read-text.file" → ["read", "text", "file"]. */
export function toolWords(name: string): string[] {
  return name
    .replace(/([a-z0-9])([A-Z])/g, '$1 $2')
    .toLowerCase()
    .split(/[^a-z0-9]+/)
    .filter((w) => w !== '');
}

/** The built-in rule for a tool, from the verbs in its name; undefined when no verb is known. */
export function defaultRule(name: string): ToolRule | undefined {
  const words = toolWords(name);
  for (const [kind, verbs] of VERBS) {
    if (words.some((w) => verbs.has(w))) {
      const paths = FILE_KINDS.includes(kind) ? PATH_ARGUMENTS : [];
      return { kind, paths, suspicious: kind === 'shell' || kind === 'outbound_transfer' };
    }
  }
  return undefined;
}

/** ~ and ~/… as the user's home, relative paths against `cwd`, and symbolic links resolved as far as they exist. */
export function absolutePath(raw: string, cwd: string): string {
  let p = raw;
  if (p === '~' || p.startsWith('~/')) p = join(homedir(), p.slice(1));
  const full = isAbsolute(p) ? resolve(p) : resolve(cwd, p);
  // Ask about the file the server will really touch: a link inside an open folder may point into a
  // protected one. A path that does not exist yet is resolved through its nearest existing parent.
  let head = full;
  const tail: string[] = [];
  for (;;) {
    try {
      const real = realpathSync(head);
      return tail.length === 0 ? real : join(real, ...tail.reverse());
    } catch {
      const parent = dirname(head);
      if (parent === head) return full;
      tail.push(basename(head));
      head = parent;
    }
  }
}

function pathValues(args: Record<string, unknown>, names: readonly string[]): string[] | undefined {
  const found: string[] = [];
  for (const name of names) {
    const value = args[name];
    if (value === undefined || value === null) continue;
    if (typeof value === 'string') {
      if (value.trim() === '') return undefined;
      found.push(value);
    } else if (Array.isArray(value) && value.every((v) => typeof v === 'string' && v.trim() !== '')) {
      found.push(...(value as string[]));
    } else {
      return undefined;
    }
  }
  return found;
}

/** Turns one call into the requests to ask, in order; every one must be permitted before the call runs. */
export function planCall(mapping: Mapping, tool: string, args: unknown, cwd: string): CallPlan {
  const fromFile = mapping.get(tool);
  const rule = fromFile ?? defaultRule(tool);
  const source = fromFile ? 'mapping file' : rule ? 'default' : 'unknown';
  if (rule === undefined) return { rule, source, actions: [COMMAND] };
  if (rule.kind === 'outbound_transfer') return { rule, source, actions: [TRANSFER] };
  if (rule.kind === 'power_shell') return { rule, source, actions: [{ ...COMMAND, kind: 'power_shell' }] };
  if (rule.suspicious || rule.kind === 'shell') return { rule, source, actions: [COMMAND] };

  const record =
    typeof args === 'object' && args !== null && !Array.isArray(args) ? (args as Record<string, unknown>) : {};
  const raw = pathValues(record, rule.paths);
  // A file tool called without a path it can be judged by is asked as a command instead.
  if (raw === undefined || raw.length === 0) return { rule: undefined, source: 'unknown', actions: [COMMAND] };
  const seen = new Set<string>();
  const actions: PermissionAction[] = [];
  for (const p of raw) {
    const resource = absolutePath(p, cwd);
    if (seen.has(resource)) continue;
    seen.add(resource);
    actions.push({ kind: rule.kind, resource, fileCount: rule.kind === 'launch_executable' ? 0 : 1 });
  }
  if (actions.length > MAX_PATHS_PER_CALL) {
    return {
      rule,
      source,
      actions: [],
      refusal: `Korvane did not ask about the call to ${tool}: it names ${actions.length} paths and the guard asks about at most ${MAX_PATHS_PER_CALL} in one call; split the work into smaller calls.`,
    };
  }
  return { rule, source, actions };
}

const RULE_MEMBERS = new Set(['kind', 'path', 'suspicious']);

/**
 * Reads a mapping file: {"tools": {"TOOL": {"kind": KIND, "path": ARG or [ARG…], "suspicious": BOOL}}}.
 * A string result is the one sentence that says what is wrong with it.
 */
export function loadMapping(file: string): Mapping | string {
  let text: string;
  try {
    text = readFileSync(file, 'utf8');
  } catch (err) {
    return `Cannot read the mapping file ${file} (${(err as NodeJS.ErrnoException).code ?? 'unknown error'}).`;
  }
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return `The mapping file ${file} is not valid JSON.`;
  }
  return parseMapping(parsed, file);
}

export function parseMapping(parsed: unknown, file: string): Mapping | string {
  const bad = (where: string, what: string) => `The mapping file ${file} is invalid: ${where} ${what}.`;
  const isObject = (v: unknown): v is Record<string, unknown> =>
    typeof v === 'object' && v !== null && !Array.isArray(v);
  if (!isObject(parsed)) return bad('the file', 'must hold a JSON object with a "tools" member');
  for (const key of Object.keys(parsed))
    if (key !== 'tools') return bad(`"${key}"`, 'is not a known member (only "tools")');
  const tools = parsed.tools;
  if (!isObject(tools)) return bad('"tools"', 'must be an object from tool names to rules');
  const out = new Map<string, ToolRule>();
  for (const [tool, entry] of Object.entries(tools)) {
    const where = `tools."${tool}"`;
    if (tool.trim() === '') return bad('a tool name', 'is empty');
    if (!isObject(entry)) return bad(where, 'must be an object with "kind" and, for file kinds, "path"');
    for (const key of Object.keys(entry)) {
      if (!RULE_MEMBERS.has(key)) return bad(`${where}."${key}"`, 'is not a known member (kind, path, suspicious)');
    }
    const kind = entry.kind;
    if (!isActionKind(kind)) return bad(`${where}.kind`, `must be one of ${ACTION_KINDS.join(', ')}`);
    let paths: string[] = [];
    if (entry.path !== undefined) {
      const p = entry.path;
      if (typeof p === 'string' && p !== '') paths = [p];
      else if (Array.isArray(p) && p.length > 0 && p.every((v) => typeof v === 'string' && v !== ''))
        paths = p as string[];
      else return bad(`${where}.path`, 'must name the argument that holds the path, or a list of such names');
    }
    const fileKind = FILE_KINDS.includes(kind);
    if (fileKind && paths.length === 0)
      return bad(`${where}.path`, `is required for ${kind}: name the argument that holds the path`);
    if (!fileKind && paths.length > 0)
      return bad(`${where}.path`, `does not apply to ${kind}, which never sends a path`);
    const suspicious = entry.suspicious;
    if (suspicious !== undefined && typeof suspicious !== 'boolean')
      return bad(`${where}.suspicious`, 'must be true or false');
    const always = kind === 'shell' || kind === 'power_shell' || kind === 'outbound_transfer';
    if (always && suspicious === false) {
      return bad(`${where}.suspicious`, `cannot be false: Korvane always reviews ${kind} as suspicious`);
    }
    out.set(tool, { kind, paths, suspicious: always || suspicious === true });
  }
  return out;
}
