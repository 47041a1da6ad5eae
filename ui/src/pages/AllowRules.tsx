// Permanent grants on the AI permissions page: the confirmation that "Always allow" asks for a
// dangerous or critical request, and the list of live allow exceptions, each revocable on its own.
import { useEffect, useRef, useState } from 'react';
import { ShieldAlert } from 'lucide-react';
import { kindLabel, countOf } from '../frame/labels';
import { listIntegrationRules } from '../frame/bridge';
import { localDateTime } from '../frame/liveLabels';
import { useDialogFocus } from '../frame/useDialogFocus';
import { visibleText } from '../frame/visibleText';
import type { IntegrationAllowRule, PermissionRequest } from '../frame/liveTypes';

/** "Always allow" on a DANGEROUS or CRITICAL request is confirmed before it is sent. */
export function needsConfirmation(request: PermissionRequest): boolean {
  return request.assessment.risk === 'DANGEROUS' || request.assessment.risk === 'CRITICAL';
}

/** The request card that opened the dialog, to take the focus back (it may have been re-drawn). */
function cardOf(id: string): HTMLElement | null {
  const cards = document.querySelectorAll<HTMLElement>('[data-testid="permission-request"]');
  const card = Array.from(cards).find((c) => c.dataset.requestId === id);
  return card?.querySelector<HTMLElement>('button:not([disabled])') ?? card ?? null;
}

export function AlwaysAllowDialog({
  request,
  onConfirm,
  onCancel,
}: {
  request: PermissionRequest;
  onConfirm(): void;
  onCancel(): void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  useDialogFocus(ref, onCancel, { returnFocus: () => cardOf(request.id) });
  const { attempt, assessment } = request;
  return (
    <div
      className="dialog-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onCancel();
      }}
    >
      <div
        ref={ref}
        className="dialog confirm-dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="always-allow-title"
        aria-describedby="always-allow-what"
        tabIndex={-1}
        data-testid="always-allow-dialog"
      >
        <h2 id="always-allow-title">
          <ShieldAlert size={20} aria-hidden="true" /> Always allow this {assessment.risk.toLowerCase()} action?
        </h2>
        <div id="always-allow-what">
          <p>
            From now on, <strong>{visibleText(attempt.agent)}</strong> may do this without asking you:
          </p>
          <dl className="confirm-what">
            <dt>Action</dt>
            <dd>{kindLabel(attempt.kind)}</dd>
            <dt>Resource</dt>
            <dd className="mono">{visibleText(attempt.resource)}</dd>
            <dt>Files</dt>
            <dd>{countOf(attempt.fileCount, 'declared file', 'declared files')}</dd>
          </dl>
          <p className="fine">
            Only this exact action is allowed, each time it is asked for, until you revoke the exception under “Live
            allow exceptions”.
          </p>
        </div>
        <div className="confirm-actions">
          <button type="button" className="btn btn-secondary" onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className="btn btn-primary" data-testid="confirm-always-allow" onClick={onConfirm}>
            Always allow
          </button>
        </div>
      </div>
    </div>
  );
}

/** The allow exceptions one by one, read again whenever their count changes. */
export function AllowRuleList({
  count,
  locked,
  onRevoke,
}: {
  count: number;
  locked: boolean;
  onRevoke(rule: IntegrationAllowRule): void;
}) {
  const [rules, setRules] = useState<IntegrationAllowRule[] | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    let live = true;
    if (count === 0) {
      setRules([]);
      return;
    }
    listIntegrationRules().then(
      (list) => {
        if (!live) return;
        setRules(Array.isArray(list) ? list : []);
        setError('');
      },
      (failure: unknown) => {
        if (live) setError(failure instanceof Error ? failure.message : String(failure));
      },
    );
    return () => {
      live = false;
    };
  }, [count]);

  if (count === 0) return null;
  return (
    <section className="panel allow-rules" aria-labelledby="allow-rules-heading" data-testid="allow-rules">
      <h2 id="allow-rules-heading" className="panel-title">
        Exceptions in force
      </h2>
      {error && (
        <p className="fine error-text" role="alert">
          {error}
        </p>
      )}
      {rules && (
        <ul className="allow-rule-list">
          {rules.map((rule) => {
            const what = `${kindLabel(rule.kind)} ${rule.resource}`;
            return (
              <li
                key={`${rule.clientId}|${rule.kind}|${rule.resource}|${rule.fileCount}`}
                className="allow-rule"
                data-testid="allow-rule"
                data-focus-return=""
                tabIndex={-1}
              >
                <div>
                  <strong>{visibleText(rule.clientName)}</strong> · {kindLabel(rule.kind)} ·{' '}
                  {countOf(rule.fileCount, 'declared file', 'declared files')}
                  <p className="mono">{visibleText(rule.resource)}</p>
                  <p className="small">
                    {rule.createdAt ? `Allowed ${localDateTime(rule.createdAt)}` : 'Approval date no longer stored'}
                  </p>
                </div>
                <button
                  type="button"
                  className="btn btn-secondary"
                  disabled={locked}
                  aria-label={`Revoke exception for ${rule.clientName}: ${what}`}
                  onClick={() => onRevoke(rule)}
                >
                  Revoke
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
