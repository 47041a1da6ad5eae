// One simulated event as a row button, and the empty list shown before any simulation.
import { ArrowUpRight, Box, FileText, FolderMinus, Globe, SquareTerminal } from 'lucide-react';
import type { LucideIcon } from 'lucide-react';
import type { CSSProperties } from 'react';
import { kindLabel } from '../frame/labels';
import { RiskBadge } from '../frame/RiskBadge';
import type { ActionKind, SecurityEvent } from '../frame/types';
import { securityMessage, shortTime } from './practice';

const KIND_ICONS: Partial<Record<ActionKind, LucideIcon>> = {
  outbound_transfer: Globe,
  delete_files: FolderMinus,
  launch_executable: Box,
  shell: SquareTerminal,
  power_shell: SquareTerminal,
};

export function KindIcon({ event }: { event: SecurityEvent }) {
  const Icon = KIND_ICONS[event.attempt.kind] ?? FileText;
  return (
    <span className={event.outcome === 'BLOCKED' ? 'kind-icon blocked' : 'kind-icon'} aria-hidden="true">
      <Icon size={18} />
    </span>
  );
}

interface RowProps {
  event: SecurityEvent;
  onSelect(id: string): void;
  /** In a windowed list: the row's place in the whole list, its size and the row's spacing. */
  index?: number;
  setSize?: number;
  style?: CSSProperties;
}

export function EventRow({ event, onSelect, index, setSize, style }: RowProps) {
  const label = kindLabel(event.attempt.kind);
  const message = securityMessage(event);
  return (
    <li
      data-index={index}
      aria-setsize={setSize}
      aria-posinset={index === undefined ? undefined : index + 1}
      style={style}
    >
      <button
        type="button"
        className="event-row"
        aria-label={`${label} by ${event.attempt.agent}: ${event.assessment.risk}`}
        data-event-id={event.id}
        onClick={() => onSelect(event.id)}
      >
        <KindIcon event={event} />
        <span className="event-main">
          <span className="event-kind">{label}</span>
          {message && <span className="event-message">{message}</span>}
          <span className="event-detail">
            {event.attempt.agent} · {event.attempt.resource}
          </span>
        </span>
        <RiskBadge risk={event.assessment.risk} />
        <span className={event.outcome === 'BLOCKED' ? 'event-outcome blocked' : 'event-outcome'}>
          {event.outcome === 'BLOCKED' ? 'Blocked' : 'Allowed'}
        </span>
        <time className="event-time" dateTime={event.timestamp}>
          {shortTime(event.timestamp)}
        </time>
        <ArrowUpRight size={16} className="event-arrow" aria-hidden="true" />
      </button>
    </li>
  );
}

export function EventList({ events, onSelect }: { events: readonly SecurityEvent[]; onSelect(id: string): void }) {
  if (events.length === 0) {
    return (
      <div className="list-empty">
        <FileText size={28} aria-hidden="true" />
        <strong>No activity yet</strong>
        <span>Run a simulation to check 15 synthetic agent actions.</span>
      </div>
    );
  }
  return (
    <ul className="event-list">
      {events.map((event) => (
        <EventRow key={event.id} event={event} onSelect={onSelect} />
      ))}
    </ul>
  );
}
