// The command client: the only code that talks to the desktop shell's bridge.
// A call posts {"cmd", "args"} as JSON text; the shell answers with the result's JSON text or
// rejects with an Error whose message is the user-facing sentence.

export const DESKTOP_ONLY_MESSAGE =
  'The local security database is only available in the desktop application.';

interface KorvaneBridge {
  postMessage(text: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { korvane?: KorvaneBridge } };
  }
}

function bridge(): KorvaneBridge | undefined {
  const handler = typeof window === 'undefined' ? undefined : window.webkit?.messageHandlers?.korvane;
  return handler && typeof handler.postMessage === 'function' ? handler : undefined;
}

/** True when the page runs inside the desktop shell. */
export function insideDesktopShell(): boolean {
  return bridge() !== undefined;
}

function messageOf(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === 'string') return failure;
  if (failure && typeof failure === 'object' && 'message' in failure) {
    return String((failure as { message: unknown }).message);
  }
  return String(failure);
}

/**
 * Sends one named command with its JSON arguments and resolves with the parsed result.
 * Rejects with an Error carrying the core's sentence unchanged.
 */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = bridge();
  if (!handler) throw new Error(DESKTOP_ONLY_MESSAGE);
  let reply: unknown;
  try {
    reply = await handler.postMessage(JSON.stringify({ cmd, args }));
  } catch (failure) {
    throw new Error(messageOf(failure));
  }
  if (typeof reply !== 'string') return reply as T;
  try {
    return JSON.parse(reply) as T;
  } catch {
    throw new Error('The desktop application sent an unreadable answer.');
  }
}
