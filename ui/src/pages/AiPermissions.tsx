// AI permissions page: runs the local permission service, enrols and revokes
// integrations, shows the once-only token, revokes live exceptions and decides permission requests.
import { memo, useCallback, useMemo, useState, type FormEvent, type MouseEvent } from 'react';
import { AllowRuleList, AlwaysAllowDialog, needsConfirmation } from './AllowRules';
import { KeyRound, Plug } from 'lucide-react';
import type { PageProps } from '../frame/pages';
import type { Choice } from '../frame/types';
import { countOf, kindLabel } from '../frame/labels';
import { RiskBadge } from '../frame/RiskBadge';
import { DecisionButtons } from '../frame/DecisionButtons';
import { useLiveFrame, useNow, type LiveFrame } from '../frame/liveFrame';
import { LiveFrameView } from '../frame/liveLayout';
import { LiveAnnouncer, useArrivals } from '../frame/LiveAnnouncer';
import {
  clearIntegrationRules,
  decidePermission,
  enrollIntegration,
  revokeIntegration,
  revokeIntegrationRule,
  setIntegrationService,
} from '../frame/bridge';
import { countdownText, localDateTime, localTime, requestStateLabel } from '../frame/liveLabels';
import {
  PER_REQUEST_ONLY_KINDS,
  type Enrollment,
  type IntegrationClient,
  type LiveSnapshot,
  type PermissionRequest,
} from '../frame/liveTypes';
import './LivePages.css';
import { FORMAT_WARNING, hasFormatCharacters, visibleText } from '../frame/visibleText';

export const INTEGRATIONS_NOTICE =
  'Cooperative permissions. Only agents using the SDK and honoring decisions are gated. A permission is not proof that an action executed.';

export function AiPermissions(_props: PageProps) {
  const frame = useLiveFrame();
  const arrival = useArrivals(frame.snapshot, { requests: true });
  return (
    <div className="page-stack live-page" data-testid="integrations-page">
      <LiveAnnouncer message={arrival} />
      <LiveFrameView frame={frame} notice={INTEGRATIONS_NOTICE}>
        {(snapshot) => <IntegrationsBody frame={frame} snapshot={snapshot} />}
      </LiveFrameView>
    </div>
  );
}

function IntegrationsBody({ frame, snapshot }: { frame: LiveFrame; snapshot: LiveSnapshot }) {
  const [name, setName] = useState('');
  const [enrollment, setEnrollment] = useState<Enrollment | null>(null);
  const { broker, clients, requests, allowRuleCount } = snapshot;
  const locked = frame.locked;

  const toggleService = () => void frame.action(() => setIntegrationService(!broker.running));

  const enroll = (event: FormEvent) => {
    event.preventDefault();
    if (locked || name.trim() === '') return;
    // The name goes to the core exactly as typed; the core trims and validates it.
    void frame.action(
      () => enrollIntegration(name),
      (created) => {
        setEnrollment(created);
        setName('');
      },
    );
  };

  const revoke = (client: IntegrationClient) =>
    void frame.action(
      () => revokeIntegration(client.id),
      () => setEnrollment((shown) => (shown && shown.client.id === client.id ? null : shown)),
    );

  const { action } = frame;
  // A permanent exception for a dangerous or critical action is confirmed first.
  const [confirming, setConfirming] = useState<PermissionRequest | null>(null);
  const decide = useCallback(
    (request: PermissionRequest, choice: Choice) => {
      if (choice === 'ALWAYS_ALLOW' && needsConfirmation(request)) return setConfirming(request);
      void action(() => decidePermission(request.id, choice));
    },
    [action],
  );
  const confirmAlways = () => {
    if (!confirming) return;
    const id = confirming.id;
    setConfirming(null);
    void action(() => decidePermission(id, 'ALWAYS_ALLOW'));
  };

  return (
    <>
      <section className="panel live-control" data-testid="service-panel">
        <div className="live-control-text">
          <div className="live-control-title">
            <Plug size={20} aria-hidden="true" />
            <h2>Local permission service</h2>
            <span className={broker.running ? 'chip chip-green' : 'chip chip-muted'} data-testid="service-state">
              {broker.running ? 'Running' : 'Stopped'}
            </span>
          </div>
          <p className="fine">Authenticated API on this device only. Off by default at each launch.</p>
          {broker.address && (
            <p className="mono" data-testid="service-endpoint">
              {broker.address}
            </p>
          )}
        </div>
        <button
          type="button"
          className="btn btn-primary"
          data-testid="service-toggle"
          disabled={locked}
          onClick={toggleService}
        >
          {broker.running ? 'Stop permission service' : 'Start permission service'}
        </button>
      </section>

      <div className="two-columns">
        <section className="panel" data-testid="enroll-panel">
          <h2 className="panel-title">
            <KeyRound size={18} aria-hidden="true" />
            Enroll an agent integration
          </h2>
          <p className="fine">
            The name is the policy identity used by trusted/blocked application settings. Give the token only to the
            agent you intend to connect.
          </p>
          <form className="enroll-form" onSubmit={enroll}>
            <input
              type="text"
              aria-label="Integration name"
              data-testid="enroll-name"
              required
              maxLength={64}
              placeholder="e.g. My coding agent"
              value={name}
              onChange={(event) => setName(event.target.value)}
            />
            <button
              type="submit"
              className="btn btn-primary"
              data-testid="enroll-submit"
              disabled={locked || name.trim() === ''}
            >
              Create token
            </button>
          </form>
          {enrollment && <TokenBox enrollment={enrollment} onHide={() => setEnrollment(null)} />}
        </section>

        <section className="panel" data-testid="clients-panel">
          <h2 className="panel-title">Connected identities</h2>
          <p className="fine">
            Enrollment does not prove a live connection or a verified executable. Revocation immediately cancels
            outstanding permissions.
          </p>
          {clients.length === 0 ? (
            <p className="fine">No enrolled integrations.</p>
          ) : (
            <ul className="client-list">
              {clients.map((client) => (
                <li
                  key={client.id}
                  className="client-row"
                  data-testid="client-row"
                  data-client-id={client.id}
                  data-focus-return=""
                  tabIndex={-1}
                >
                  <div>
                    <strong>{visibleText(client.name)}</strong>
                    <small>{client.revoked ? 'Revoked' : 'Enrolled'}</small>
                  </div>
                  <button
                    type="button"
                    className="btn btn-secondary"
                    disabled={locked || client.revoked}
                    onClick={() => revoke(client)}
                  >
                    Revoke
                  </button>
                </li>
              ))}
            </ul>
          )}
        </section>
      </div>

      <section className="panel live-control" data-testid="exceptions-panel">
        <div className="live-control-text">
          <div className="live-control-title">
            <h2>Live allow exceptions</h2>
            <span className="count-chip" data-testid="exception-count">
              {allowRuleCount}
            </span>
          </div>
          <p className="fine">
            Separate from simulation rules. Revoking exceptions also expires outstanding permissions.
          </p>
        </div>
        <button
          type="button"
          className="btn btn-secondary"
          disabled={locked || allowRuleCount === 0}
          onClick={() => void frame.action(clearIntegrationRules)}
        >
          Revoke live exceptions
        </button>
      </section>
      <AllowRuleList
        count={allowRuleCount}
        locked={locked}
        onRevoke={(rule) => void frame.action(() => revokeIntegrationRule(rule))}
      />

      <RequestsPanel requests={requests} locked={locked} serviceRunning={broker.running} onDecide={decide} />
      {confirming && (
        <AlwaysAllowDialog request={confirming} onConfirm={confirmAlways} onCancel={() => setConfirming(null)} />
      )}
    </>
  );
}

/** The once-shown token: selects as a whole on click, discarded by "Hide token". */
function TokenBox({ enrollment, onHide }: { enrollment: Enrollment; onHide(): void }) {
  const selectAll = (event: MouseEvent<HTMLElement>) => {
    const selection = window.getSelection();
    if (!selection) return;
    selection.selectAllChildren(event.currentTarget);
  };
  return (
    <div className="token-box" data-testid="token-box">
      <strong>Token for {visibleText(enrollment.client.name)}</strong>
      <p className="fine">Shown once. Store securely; never commit it or include it in prompts.</p>
      <code className="token mono" data-testid="enrollment-token" onClick={selectAll}>
        {enrollment.token}
      </code>
      <button type="button" className="btn btn-secondary" onClick={onHide}>
        Hide token
      </button>
    </div>
  );
}

interface RequestsPanelProps {
  requests: PermissionRequest[];
  locked: boolean;
  serviceRunning: boolean;
  onDecide(request: PermissionRequest, choice: Choice): void;
}

/** What the decision buttons of a pending request depend on. */
interface DecisionState {
  locked: boolean;
  serviceRunning: boolean;
  onDecide(request: PermissionRequest, choice: Choice): void;
}

function RequestsPanel({ requests, locked, serviceRunning, onDecide }: RequestsPanelProps) {
  const pending = requests.filter((request) => request.state === 'pending').length;
  // The countdown ticks locally once a second, only while something is pending.
  const now = useNow(1000, pending > 0);
  const decisions = useMemo(() => ({ locked, serviceRunning, onDecide }), [locked, serviceRunning, onDecide]);
  return (
    <section className="panel" data-testid="requests-panel">
      <div className="panel-head">
        <div>
          <h2 className="panel-title">Permission requests</h2>
          <p className="fine">
            Latest 300 requests · Two-minute expiry · Consumption authorizes one cooperative attempt.
          </p>
        </div>
        <span className="chip chip-amber" data-testid="awaiting-count">
          {pending} awaiting review
        </span>
      </div>
      {requests.length === 0 ? (
        <div className="list-empty">
          <strong>No permission requests yet</strong>
          <p className="fine">Start the service, enroll an integration, and connect it using the Node SDK.</p>
        </div>
      ) : (
        <div className="request-list">
          {requests.map((request) => {
            // Only pending cards depend on the clock and the decision state: a busy toggle or a
            // clock tick re-renders those, never the cards of settled requests.
            const pendingCard = request.state === 'pending';
            return (
              <RequestCard
                key={request.id}
                request={request}
                decision={pendingCard ? decisions : null}
                now={pendingCard ? now : null}
              />
            );
          })}
        </div>
      )}
    </section>
  );
}

interface RequestCardProps {
  request: PermissionRequest;
  /** The decision state, for a pending request only. */
  decision: DecisionState | null;
  /** The ticking clock, for a pending request only. */
  now: number | null;
}

const RequestCard = memo(function RequestCard({ request, decision, now }: RequestCardProps) {
  return (
    <article
      className="request-card"
      data-testid="permission-request"
      data-request-id={request.id}
      data-state={request.state}
      data-focus-return=""
      tabIndex={-1}
    >
      <RequestSummary request={request} />
      <p className="small">
        {localDateTime(request.createdAt)} · Expires {localTime(request.expiresAt)}
        {now !== null && (
          <>
            {' · '}
            <Countdown expiresAt={request.expiresAt} now={now} />
          </>
        )}
      </p>
      {decision && <RequestDecision request={request} {...decision} />}
    </article>
  );
}, sameCard);

/** What a request says about itself; a clock tick or a busy toggle leaves it as it was. */
const RequestSummary = memo(function RequestSummary({ request }: { request: PermissionRequest }) {
  const { attempt, assessment, state } = request;
  const label = requestStateLabel(state);
  return (
    <>
      <div className="request-head">
        <strong>{kindLabel(attempt.kind)}</strong>
        <RiskBadge risk={assessment.risk} />
        <span className={`state-label tone-${label.tone}`} data-testid="request-state">
          {label.text}
        </span>
      </div>
      <p>
        {visibleText(attempt.agent)} · {countOf(attempt.fileCount, 'declared file', 'declared files')}
      </p>
      <p className="mono">{visibleText(attempt.resource)}</p>
      {hasFormatCharacters(attempt.agent, attempt.resource) && (
        <p className="fine format-warning" data-testid="format-warning">
          {FORMAT_WARNING}
        </p>
      )}
      <p className="fine">{assessment.explanation}</p>
      {/* A settled card says what happened through its state label; the reason written when the
          request was decided ("…must be consumed once…") would contradict a consumed or expired card. */}
      {(state === 'pending' || state === 'ready' || state === 'denied') && <p className="fine">{request.reason}</p>}
    </>
  );
}, sameRequest);

function Countdown({ expiresAt, now }: { expiresAt: number; now: number }) {
  return (
    // A timer is never read out as it ticks; a user asks for it.
    <span role="timer" aria-live="off" data-testid="request-countdown">
      {countdownText(expiresAt, now)} left
    </span>
  );
}

function RequestDecision({
  request,
  locked,
  serviceRunning,
  onDecide,
}: { request: PermissionRequest } & DecisionState) {
  const perRequestOnly = PER_REQUEST_ONLY_KINDS.includes(request.attempt.kind);
  // Allowing needs the running service; a block is always possible (it only closes the request).
  const disabledChoices: Choice[] = [];
  if (locked || !serviceRunning) disabledChoices.push('ALLOW_ONCE', 'ALWAYS_ALLOW');
  else if (perRequestOnly) disabledChoices.push('ALWAYS_ALLOW');
  if (locked) disabledChoices.push('BLOCK');
  return (
    <div className="request-decision">
      <p className="fine">
        Approve only the declared metadata shown here. The agent is responsible for matching its actual operation to
        this request.
      </p>
      <DecisionButtons disabledChoices={disabledChoices} onDecide={(choice) => onDecide(request, choice)} />
      {perRequestOnly && <p className="fine">Commands and transfers cannot receive persistent exceptions.</p>}
    </div>
  );
}

/** Cards re-render only when what they show changed (each refresh parses fresh objects). */
function sameCard(a: RequestCardProps, b: RequestCardProps): boolean {
  return a.decision === b.decision && a.now === b.now && sameRequest(a, b);
}

function sameRequest(a: { request: PermissionRequest }, b: { request: PermissionRequest }): boolean {
  const x = a.request;
  const y = b.request;
  return (
    x === y ||
    (x.id === y.id &&
      x.state === y.state &&
      x.reason === y.reason &&
      x.choice === y.choice &&
      x.expiresAt === y.expiresAt &&
      x.createdAt === y.createdAt &&
      x.assessment.risk === y.assessment.risk &&
      x.assessment.explanation === y.assessment.explanation &&
      x.attempt.kind === y.attempt.kind &&
      x.attempt.agent === y.attempt.agent &&
      x.attempt.resource === y.attempt.resource &&
      x.attempt.fileCount === y.attempt.fileCount)
  );
}
