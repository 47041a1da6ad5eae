// Texts shared by the live pages: request state labels, observation categories, countdowns and
// local date formatting.
import type { ObservationCategory, RequestState } from './liveTypes';

export type StateTone = 'amber' | 'green' | 'red' | 'grey';

/** The label and colour of a permission request's state (displayed in capital letters). */
export function requestStateLabel(state: RequestState): { text: string; tone: StateTone } {
  switch (state) {
    case 'pending':
      return { text: 'pending', tone: 'amber' };
    case 'ready':
      return { text: 'Approved · awaiting consumption', tone: 'green' };
    case 'consumed':
      return { text: 'Permission consumed · execution unverified', tone: 'green' };
    case 'denied':
      return { text: 'denied', tone: 'red' };
    case 'expired':
      return { text: 'expired', tone: 'grey' };
  }
}

/** "process_seen" → "process seen". */
export function categoryLabel(category: ObservationCategory | string): string {
  return category.replace(/_/g, ' ');
}

/** Remaining time until `expiresAt` as m:ss, never below 0:00. */
export function countdownText(expiresAt: number, now: number): string {
  const seconds = Math.max(0, Math.ceil((expiresAt - now) / 1000));
  const minutes = Math.floor(seconds / 60);
  return `${minutes}:${String(seconds % 60).padStart(2, '0')}`;
}

// Formatters are built once: a fresh one per call is the costly part of toLocaleString.
const dateTimeFormat = new Intl.DateTimeFormat(undefined, {
  year: 'numeric',
  month: 'numeric',
  day: 'numeric',
  hour: 'numeric',
  minute: 'numeric',
  second: 'numeric',
});
const timeFormat = new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: 'numeric', second: 'numeric' });

/** Full local date and time; the raw text when it cannot be read as a date. */
export function localDateTime(value: string | number): string {
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? String(value) : dateTimeFormat.format(date);
}

/** Local time of day only. */
export function localTime(value: string | number | Date): string {
  const date = value instanceof Date ? value : new Date(value);
  return Number.isNaN(date.getTime()) ? String(value) : timeFormat.format(date);
}
