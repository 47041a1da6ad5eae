// Pure helpers of the practice pages: statistics, security messages and the history filters.
import { kindLabel } from '../frame/labels';
import type { Outcome, Risk, SecurityEvent } from '../frame/types';

export interface Stats {
  total: number;
  agents: number;
  warnings: number;
  blocked: number;
}

export function statistics(events: readonly SecurityEvent[]): Stats {
  return {
    total: events.length,
    agents: new Set(events.map((e) => e.attempt.agent)).size,
    warnings: events.filter((e) => e.assessment.risk !== 'SAFE').length,
    blocked: events.filter((e) => e.outcome === 'BLOCKED').length,
  };
}

/** The one-line security message shown for risky events, or null. */
export function securityMessage(event: SecurityEvent): string | null {
  const { risk } = event.assessment;
  if (risk !== 'DANGEROUS' && risk !== 'CRITICAL') return null;
  if (event.outcome !== 'BLOCKED') return 'Risky AI behavior detected — action allowed';
  if (!event.simulated) return 'Risky AI action denied by policy';
  return risk === 'CRITICAL'
    ? 'Rogue AI action stopped — simulation'
    : 'Bad AI behavior detected and stopped — simulation';
}

export interface HistoryFilter {
  search: string;
  risk: 'ALL' | Risk;
  outcome: 'ALL' | Outcome;
}

export const NO_FILTER: HistoryFilter = { search: '', risk: 'ALL', outcome: 'ALL' };

/** What the history search looks in: agent, resource, kind label and explanation, lower-cased. */
export function searchText(event: SecurityEvent): string {
  return `${event.attempt.agent} ${event.attempt.resource} ${kindLabel(event.attempt.kind)} ${event.assessment.explanation}`.toLowerCase();
}

export function searchTexts(events: readonly SecurityEvent[]): string[] {
  return events.map(searchText);
}

/** `text` is the event's searchText when the caller has it at hand. */
export function matchesFilter(event: SecurityEvent, filter: HistoryFilter, text = searchText(event)): boolean {
  if (filter.risk !== 'ALL' && event.assessment.risk !== filter.risk) return false;
  if (filter.outcome !== 'ALL' && event.outcome !== filter.outcome) return false;
  return filter.search === '' || text.includes(filter.search.toLowerCase());
}

/** Hours and minutes in the user's locale. */
export function shortTime(timestamp: string): string {
  const date = new Date(timestamp);
  if (Number.isNaN(date.getTime())) return timestamp;
  return date.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
}

/** Full local date and time. */
export function fullDateTime(timestamp: string): string {
  const date = new Date(timestamp);
  if (Number.isNaN(date.getTime())) return timestamp;
  return date.toLocaleString(undefined, { dateStyle: 'full', timeStyle: 'medium' });
}
