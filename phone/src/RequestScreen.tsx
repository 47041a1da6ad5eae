// What the paired phone shows: the computer's one pending request with its countdown and the
// two decisions, the receipt once the computer confirms, and a plain disconnected state when no
// fresh snapshot arrived (approvals are then off).
import { useEffect, useReducer, useRef, useState } from 'react';
import type { PhoneApprovals } from '@shared/phoneApprovals';
import type { PhoneChoice, Receipt } from '@shared/protocol';
import { RiskBadge } from '../../ui/src/frame/RiskBadge';
import { kindLabel } from '../../ui/src/frame/labels';
import { FORMAT_WARNING, hasFormatCharacters, visibleText } from '../../ui/src/frame/visibleText';

type Outcome = { receipt: Receipt } | { error: string };

function countdown(ms: number): string {
  const seconds = Math.max(0, Math.ceil(ms / 1000));
  const m = Math.floor(seconds / 60);
  const s = seconds % 60;
  return `${m}:${String(s).padStart(2, '0')}`;
}

const CHOICE_TEXT: Record<PhoneChoice, string> = {
  allow_once: 'Allowed once',
  block: 'Blocked',
};

export function RequestScreen({ controller, onRequest }: { controller: PhoneApprovals; onRequest?(id: string): void }) {
  const [, refresh] = useReducer((n: number) => n + 1, 0);
  const [deciding, setDeciding] = useState<PhoneChoice | null>(null);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const announced = useRef('');
  const decisionButtons = useRef<HTMLDivElement>(null);
  const outcomeLine = useRef<HTMLDivElement>(null);
  // Set when a decision starts from the decision buttons: they go away (or stay disabled), so the
  // outcome takes the focus rather than leaving it on the page body.
  const focusOutcome = useRef(false);

  useEffect(() => {
    const timer = setInterval(refresh, 1000);
    return () => clearInterval(timer);
  }, []);

  const view = controller.snapshot();
  const request = view.requests[0];

  useEffect(() => {
    if (!outcome || !focusOutcome.current) return;
    focusOutcome.current = false;
    outcomeLine.current?.focus();
  }, [outcome]);

  useEffect(() => {
    if (request && request.id !== announced.current) {
      announced.current = request.id;
      onRequest?.(request.id);
    }
  }, [request, onRequest]);

  if (!view.computer) {
    return (
      <p className="muted" role="status" data-testid="phone-connecting">
        Connecting to your computer…
      </p>
    );
  }

  const decide = async (choice: PhoneChoice) => {
    if (!request || deciding) return;
    const focus = document.activeElement;
    focusOutcome.current = !focus || focus === document.body || !!decisionButtons.current?.contains(focus);
    setDeciding(choice);
    setOutcome(null);
    try {
      setOutcome({ receipt: await controller.decide(view.computer!.id, request.id, choice) });
    } catch (failure) {
      setOutcome({ error: failure instanceof Error ? failure.message : String(failure) });
    } finally {
      setDeciding(null);
    }
  };

  const result = outcome && (
    <div
      className={'error' in outcome ? 'outcome outcome-error' : 'outcome'}
      role={'error' in outcome ? 'alert' : 'status'}
      tabIndex={-1}
      ref={outcomeLine}
      data-testid="decision-outcome"
    >
      {'error' in outcome ? (
        outcome.error
      ) : (
        <>
          <strong>{CHOICE_TEXT[outcome.receipt.choice]}.</strong> The computer confirmed your decision.
          <span className="receipt-id">Receipt {outcome.receipt.decisionId}</span>
        </>
      )}
    </div>
  );

  if (!view.computer.connected) {
    return (
      <>
        <section className="card disconnected" role="status" data-testid="phone-disconnected">
          <h2>Computer disconnected</h2>
          <p>
            No update from the computer for a few seconds. Keep KORVANE open on the computer and this page open on the
            phone; approvals stay off until they reconnect.
          </p>
        </section>
        {result}
      </>
    );
  }

  if (!request) {
    return (
      <>
        <section className="card" data-testid="phone-idle">
          <h2>
            <span className="live-dot" aria-hidden="true" /> Connected to {view.computer.name.toLowerCase()}
          </h2>
          <p className="muted">No request is waiting. New requests from your AI agents appear here.</p>
        </section>
        {result}
      </>
    );
  }

  const left = request.expiresAt - Date.now();
  const { attempt, assessment } = request;
  return (
    <>
      <section className="card request" aria-labelledby="request-title" data-testid="phone-request">
        <div className="request-head">
          <h2 id="request-title">
            {visibleText(attempt.agent)} asks to: {kindLabel(attempt.kind)}
          </h2>
          <RiskBadge risk={assessment.risk} />
        </div>
        <dl className="request-facts">
          <dt>Resource</dt>
          <dd className="resource" data-testid="request-resource">
            {visibleText(attempt.resource)}
          </dd>
          <dt>Files</dt>
          <dd>{attempt.fileCount}</dd>
          <dt>Why it needs you</dt>
          <dd>{visibleText(assessment.explanation)}</dd>
        </dl>
        {hasFormatCharacters(attempt.agent, attempt.resource) && (
          <p className="format-warning" data-testid="format-warning">
            {FORMAT_WARNING}
          </p>
        )}
        <p className="expiry" role="timer" aria-live="off" data-testid="request-countdown">
          {left > 0 ? `Expires in ${countdown(left)}` : 'Expired'}
        </p>
        <div className="decision-buttons" ref={decisionButtons}>
          <button
            type="button"
            className="btn btn-primary btn-decision"
            data-testid="allow-once"
            disabled={!!deciding || left <= 0}
            onClick={() => void decide('allow_once')}
          >
            Allow once
          </button>
          <button
            type="button"
            className="btn btn-danger btn-decision"
            data-testid="block"
            disabled={!!deciding || left <= 0}
            onClick={() => void decide('block')}
          >
            Block
          </button>
        </div>
        {deciding && (
          <p className="muted" role="status">
            Waiting for the computer to confirm…
          </p>
        )}
      </section>
      {result}
    </>
  );
}
