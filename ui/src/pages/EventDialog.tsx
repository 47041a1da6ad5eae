// The detail dialog of one simulated event, where the user records a decision.
import { useEffect, useRef } from 'react';
import { ShieldAlert, TriangleAlert, X } from 'lucide-react';
import { DecisionButtons } from '../frame/DecisionButtons';
import { kindLabel } from '../frame/labels';
import { RiskBadge } from '../frame/RiskBadge';
import { useDialogFocus } from '../frame/useDialogFocus';
import type { Choice, SecurityEvent } from '../frame/types';
import { fullDateTime, securityMessage } from './practice';

export interface EventDialogProps {
  event: SecurityEvent;
  busy: boolean;
  error: string;
  onClose(): void;
  onDecide(choice: Choice): void;
}

/** The row button that opens the dialog of an event, on whichever practice page is shown. */
function rowOf(id: string): HTMLElement | null {
  const rows = document.querySelectorAll<HTMLElement>('button[data-event-id]');
  return Array.from(rows).find((row) => row.dataset.eventId === id) ?? null;
}

export function EventDialog({ event, busy, error, onClose, onDecide }: EventDialogProps) {
  const ref = useRef<HTMLDivElement>(null);
  const busyRef = useRef(busy);
  busyRef.current = busy;
  const close = () => {
    if (!busyRef.current) onClose();
  };
  useDialogFocus(ref, close, { returnFocus: () => rowOf(event.id) });

  // Once a decision is saved its buttons give way to the saved-decision line: focus follows there.
  const saved = useRef<HTMLParagraphElement>(null);
  const decided = useRef(event.userChoice !== null);
  useEffect(() => {
    const now = event.userChoice !== null;
    if (now && !decided.current) saved.current?.focus();
    decided.current = now;
  }, [event.userChoice]);

  const message = securityMessage(event);
  const { attempt, assessment } = event;
  return (
    <div
      className="dialog-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) close();
      }}
    >
      <div
        ref={ref}
        className="dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="event-dialog-title"
        tabIndex={-1}
        data-testid="event-dialog"
      >
        <div className="dialog-top">
          <span className="eyebrow">SIMULATED EVENT</span>
          <button
            type="button"
            className="icon-button"
            aria-label="Close event details"
            disabled={busy}
            onClick={close}
          >
            <X size={18} aria-hidden="true" />
          </button>
        </div>
        <h2 id="event-dialog-title">{kindLabel(attempt.kind)}</h2>
        <div className="dialog-risk">
          <RiskBadge risk={assessment.risk} />
          <span>{assessment.score}/100 risk score</span>
        </div>
        {message && <p className="security-message">{message}</p>}
        <dl className="details">
          <dt>Agent</dt>
          <dd>{attempt.agent}</dd>
          <dt>Timestamp</dt>
          <dd>{fullDateTime(event.timestamp)}</dd>
          <dt>Resource</dt>
          <dd>
            <code className="mono-box">{attempt.resource}</code>
          </dd>
          <dt>Files in scope</dt>
          <dd>{attempt.fileCount === 0 ? 'Not applicable' : attempt.fileCount.toLocaleString()}</dd>
          <dt>Current outcome</dt>
          <dd>{event.outcome}</dd>
        </dl>
        <div className="explanation">
          <ShieldAlert size={18} aria-hidden="true" />
          <div>
            <strong>Why this was flagged</strong>
            <p>{assessment.explanation}</p>
          </div>
        </div>
        {error && (
          <div className="dialog-error" role="alert">
            <TriangleAlert size={16} aria-hidden="true" />
            {error}
          </div>
        )}
        <p className="decision-reason">{event.decisionReason}</p>
        {event.userChoice ? (
          <p className="decision-saved" data-testid="decision-saved" ref={saved} tabIndex={-1}>
            Decision saved: {event.userChoice.replace(/_/g, ' ')}. Run another simulation to test future attempts.
          </p>
        ) : (
          <>
            <p className="fine-print">
              These controls update a simulated decision. Always allow creates an exception for this exact agent,
              action, and resource, including high-risk attempts. Block revokes a matching exception.
            </p>
            <DecisionButtons disabled={busy} onDecide={onDecide} />
          </>
        )}
      </div>
    </div>
  );
}
