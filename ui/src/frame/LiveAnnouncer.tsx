// Polite announcements for assistive technology on the live pages: a permission request that
// starts waiting and a monitoring problem that appears are each said once, at the refresh that
// brings them, never again at the following refreshes (the pages redraw every 3 seconds).
import { useState } from 'react';
import { kindLabel } from './labels';
import type { LiveSnapshot } from './liveTypes';

export interface ArrivalTopics {
  requests?: boolean;
  monitor?: boolean;
}

/** What has been seen so far: pending request ids, monitor error texts, the dropped count. */
export interface Seen {
  pending: Set<string>;
  errors: string[];
  dropped: number;
}

export function seenIn(snapshot: LiveSnapshot): Seen {
  return {
    pending: new Set(snapshot.requests.filter((r) => r.state === 'pending').map((r) => r.id)),
    errors: [...snapshot.monitor.errors],
    dropped: snapshot.monitor.droppedEvents,
  };
}

/** Entries of `now` not in `before`, counting repeats (the same sentence twice is two problems). */
function added(before: string[], now: string[]): string[] {
  const left = [...before];
  return now.filter((text) => {
    const at = left.indexOf(text);
    if (at === -1) return true;
    left.splice(at, 1);
    return false;
  });
}

/** The sentence to announce for what `snapshot` brings beyond `seen` (empty when nothing). */
export function arrivals(seen: Seen, snapshot: LiveSnapshot, topics: ArrivalTopics): string {
  const parts: string[] = [];
  if (topics.requests) {
    const fresh = snapshot.requests.filter((r) => r.state === 'pending' && !seen.pending.has(r.id));
    if (fresh.length === 1) {
      parts.push(`New permission request: ${kindLabel(fresh[0].attempt.kind)} by ${fresh[0].attempt.agent}.`);
    } else if (fresh.length > 1) {
      parts.push(`${fresh.length} new permission requests awaiting review.`);
    }
  }
  if (topics.monitor) {
    for (const message of added(seen.errors, snapshot.monitor.errors)) parts.push(`Monitoring problem: ${message}`);
    const dropped = snapshot.monitor.droppedEvents;
    if (dropped > 0 && seen.dropped === 0) {
      parts.push(`${dropped} notifications were dropped. Observations are incomplete.`);
    }
  }
  return parts.join(' ');
}

/**
 * The announcement for the latest snapshot. The first snapshot of a page is what the user finds
 * on opening it and is only noted; later ones announce what they add. A snapshot object already
 * looked at (a redraw between refreshes) keeps its announcement.
 */
export function useArrivals(snapshot: LiveSnapshot | null, topics: ArrivalTopics): string {
  const [state, setState] = useState<{ seen: Seen | null; last: LiveSnapshot | null; message: string }>({
    seen: null,
    last: null,
    message: '',
  });
  if (snapshot && snapshot !== state.last) {
    // Adjusting state while rendering, from what the previous render saw.
    const message = state.seen ? arrivals(state.seen, snapshot, topics) : '';
    setState({ seen: seenIn(snapshot), last: snapshot, message });
    return message;
  }
  return state.message;
}

/**
 * The polite live region. It is always present, so that assistive technology is listening
 * before the first message arrives; it is emptied at the next refresh that brings nothing new.
 */
export function LiveAnnouncer({ message }: { message: string }) {
  return (
    <div className="visually-hidden" role="status" aria-live="polite" aria-atomic="true" data-testid="live-announcer">
      {message}
    </div>
  );
}
