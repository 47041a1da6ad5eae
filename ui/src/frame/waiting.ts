// Requests waiting for a decision, as the desktop reports them: the count and the oldest one's id.
// The shell sends "korvane:waiting" whenever they change and "korvane:show-request" when the person
// clicks a notification; the page asks once at start with get_waiting.
import { useEffect, useState } from 'react';
import { invoke, insideDesktopShell } from './bridge';

export interface Waiting {
  waiting: number;
  first: string | null;
}

const NONE: Waiting = { waiting: 0, first: null };

function isWaiting(value: unknown): value is Waiting {
  const v = value as Waiting | null;
  return (
    typeof v === 'object' &&
    v !== null &&
    typeof v.waiting === 'number' &&
    (v.first === null || typeof v.first === 'string')
  );
}

/** The current waiting count, kept up to date by the desktop's events. */
export function useWaiting(): Waiting {
  const [state, setState] = useState<Waiting>(NONE);
  useEffect(() => {
    let live = true;
    const onEvent = (event: Event) => {
      const detail = (event as CustomEvent<unknown>).detail;
      if (isWaiting(detail)) setState(detail);
    };
    window.addEventListener('korvane:waiting', onEvent);
    if (insideDesktopShell()) {
      invoke<Waiting>('get_waiting').then(
        (value) => {
          if (live && isWaiting(value)) setState(value);
        },
        () => undefined,
      );
    }
    return () => {
      live = false;
      window.removeEventListener('korvane:waiting', onEvent);
    };
  }, []);
  return state;
}

/** Calls `show(id)` whenever the desktop asks to show a request (a notification was clicked). */
export function useShowRequest(show: (id: string | null) => void): void {
  useEffect(() => {
    const onEvent = (event: Event) => {
      const detail = (event as CustomEvent<{ id?: unknown }>).detail;
      show(typeof detail?.id === 'string' && detail.id !== '' ? detail.id : null);
    };
    window.addEventListener('korvane:show-request', onEvent);
    return () => window.removeEventListener('korvane:show-request', onEvent);
  }, [show]);
}

/**
 * Scrolls to a request's card on the AI permissions page and puts the focus on it: the given one,
 * else the first pending one. The page draws its cards after its first refresh, so this waits up
 * to `ms` for the card to appear.
 */
export function focusRequestCard(id: string | null, ms = 6000): void {
  const deadline = Date.now() + ms;
  const attempt = () => {
    const cards = Array.from(document.querySelectorAll<HTMLElement>('[data-testid="permission-request"]'));
    const card =
      (id !== null ? cards.find((c) => c.dataset.requestId === id) : undefined) ??
      cards.find((c) => c.dataset.state === 'pending');
    if (card) {
      card.scrollIntoView({ block: 'center' });
      card.focus();
      return;
    }
    if (Date.now() < deadline) window.setTimeout(attempt, 100);
  };
  attempt();
}

/** "Review 1 request" / "Review 3 requests". */
export function reviewLabel(waiting: number): string {
  return `Review ${waiting} ${waiting === 1 ? 'request' : 'requests'}`;
}
