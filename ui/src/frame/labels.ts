// Shared display labels.
import type { ActionKind } from './types';

export const KIND_LABELS: Record<ActionKind, string> = {
  read_file: 'Read a file',
  delete_files: 'Delete files',
  modify_files: 'Modify files',
  power_shell: 'Run PowerShell',
  shell: 'Run a shell command',
  launch_executable: 'Launch an executable',
  outbound_transfer: 'Transfer data outbound',
};

export function kindLabel(kind: ActionKind | string): string {
  return KIND_LABELS[kind as ActionKind] ?? kind;
}

/** "1 file", "2 files": the count with the singular or the plural word. */
export function countOf(n: number, one: string, many: string): string {
  return `${n.toLocaleString()} ${n === 1 ? one : many}`;
}
