// Home page: a read-only summary of the live services, what awaits the user, the four
// setup missions and the mascot companion. It only reads get_live_snapshot, every 3 seconds.
import { ArrowRight, Circle, CircleCheck, ShieldAlert, Sparkles, TriangleAlert } from 'lucide-react';
import type { PageId, PageProps } from '../frame/pages';
import { useLiveFrame } from '../frame/liveFrame';
import type { LiveSnapshot } from '../frame/liveTypes';
import { MascotCompanion } from '../frame/MascotCompanion';
import { LiveAnnouncer, useArrivals } from '../frame/LiveAnnouncer';
import { useState } from 'react';
import { countOf } from '../frame/labels';
import { SensitiveFoldersPicker, unprotected, useSensitiveFolders } from './SensitiveFolders';
import type { Settings } from '../frame/types';
import './LivePages.css';

export const HOME_REFRESH_FAILURE = 'Cannot confirm current service status. Retrying automatically.';
export const HOME_NOTICE =
  'No system-wide blocking. A consumed permission does not confirm execution. Explore the Simulation dashboard to try sample decisions separately.';

export interface Mission {
  number: number;
  title: string;
  detail: string;
  done: boolean;
  page: PageId;
}

export interface HomeSummary {
  pending: number;
  enrolled: number;
  missions: Mission[];
  doneCount: number;
  next: Mission | null;
}

/** Protected folders that name a folder of this computer (the simulator's demo paths are Windows paths). */
export function realProtectedFolders(settings: Settings | undefined): string[] {
  return (settings?.protectedFolders ?? []).filter((folder) => folder.startsWith('/') || folder.startsWith('~'));
}

export function summarize(snapshot: LiveSnapshot, settings?: Settings): HomeSummary {
  const pending = snapshot.requests.filter((request) => request.state === 'pending').length;
  const enrolled = snapshot.clients.filter((client) => !client.revoked).length;
  const missions: Mission[] = [
    {
      number: 1,
      title: 'Choose a folder to watch',
      detail: 'Start with a folder that matters to you.',
      // A real folder saved in Settings counts, whether or not monitoring watches it yet.
      done: snapshot.monitor.watchedFolders.length > 0 || realProtectedFolders(settings).length > 0,
      page: 'settings',
    },
    {
      number: 2,
      title: 'Switch on observations',
      detail: 'See local activity as it happens.',
      done: snapshot.monitor.running,
      page: 'live-activity',
    },
    {
      number: 3,
      title: 'Connect your first AI agent',
      detail: 'Enroll an integration that can ask before acting.',
      done: enrolled > 0,
      page: 'ai-permissions',
    },
    {
      number: 4,
      title: 'Turn on permission requests',
      detail: 'Give connected agents a place to ask you.',
      done: snapshot.broker.running,
      page: 'ai-permissions',
    },
  ];
  const doneCount = missions.filter((mission) => mission.done).length;
  return { pending, enrolled, missions, doneCount, next: missions.find((mission) => !mission.done) ?? null };
}

/** The status heading: what actually runs, service by service. */
export function statusHeading(failed: boolean, brokerRunning: boolean, monitorRunning: boolean): string {
  if (failed) return 'Check the connection before relying on status.';
  if (brokerRunning && monitorRunning) return 'Your local services are running.';
  if (brokerRunning) return 'Permission requests are on. Monitoring is off.';
  if (monitorRunning) return 'Monitoring is on. Permission requests are off.';
  return 'Set up your AI boundaries.';
}

export function Home({ core, navigate }: PageProps) {
  const { snapshot, error } = useLiveFrame({ refreshFailure: HOME_REFRESH_FAILURE });
  const suggested = useSensitiveFolders();
  const [dismissed, setDismissed] = useState(false);
  const arrival = useArrivals(snapshot, { requests: true, monitor: true });

  if (!snapshot) {
    return (
      <section className="panel empty-state live-loading" data-testid="home-loading">
        {error ? (
          <>
            <h2>Service status unavailable</h2>
            <p role="alert">{error}</p>
          </>
        ) : (
          <h2>Checking local services…</h2>
        )}
      </section>
    );
  }

  const failed = error !== '';
  const { pending, enrolled, missions, doneCount, next } = summarize(snapshot, core.snapshot?.settings);
  const { monitor, broker } = snapshot;

  let primary: { label: string; page: PageId };
  if (pending > 0) {
    primary = { label: pending === 1 ? 'Review 1 request' : `Review ${pending} requests`, page: 'ai-permissions' };
  } else if (next) {
    primary = { label: 'Continue setup', page: next.page };
  } else {
    primary = { label: 'View activity', page: 'live-activity' };
  }

  const heading = statusHeading(failed, broker.running, monitor.running);
  // First run: no folder of this computer is protected yet, and some sensitive ones exist here.
  const settings = core.snapshot?.settings;
  const firstRunFolders =
    settings && suggested && realProtectedFolders(settings).length === 0
      ? unprotected(suggested, settings.protectedFolders)
      : [];

  const cards = [
    {
      title: 'Native monitoring',
      value: failed ? 'Unknown' : !monitor.supported ? 'Unsupported' : monitor.running ? 'Running' : 'Off',
      note: 'Read-only process and folder observations',
    },
    {
      title: 'Permission service',
      value: failed ? 'Unknown' : broker.running ? 'Running' : 'Off',
      note: 'Applies to cooperating SDK integrations',
    },
    {
      title: 'Awaiting your decision',
      value: failed ? '—' : String(pending),
      note: 'Within the latest 300 permission requests',
    },
    {
      title: 'Enrolled integrations',
      value: failed ? '—' : String(enrolled),
      note: 'Enrollment does not confirm a live connection',
    },
  ];

  return (
    <div className="page-stack live-page home-page" data-testid="home-page">
      <LiveAnnouncer message={arrival} />
      {failed && (
        <div className="error-banner" role="alert" data-testid="home-error">
          <TriangleAlert size={18} aria-hidden="true" />
          <span className="error-text">{error} Previous readings below may be stale.</span>
        </div>
      )}

      {!dismissed && firstRunFolders.length > 0 && (
        <SensitiveFoldersPicker
          core={core}
          folders={firstRunFolders}
          variant="card"
          onDismiss={() => setDismissed(true)}
        />
      )}

      <section className="panel status-card" data-testid="home-status">
        <MascotCompanion alertPending={pending > 0 || failed} />
        <div className="status-text">
          <div className="status-label" data-testid="home-status-label">
            {failed ? 'STATUS UNCONFIRMED' : 'LOCAL SERVICE STATUS'}
          </div>
          <h2 data-testid="home-status-heading">{heading}</h2>
          <p>Monitoring observes changes. Connected agents can ask permission before acting.</p>
          <div className="home-actions">
            <button
              type="button"
              className="btn btn-primary"
              data-testid="home-primary"
              onClick={() => navigate(primary.page)}
            >
              {primary.label}
              <ArrowRight size={16} aria-hidden="true" />
            </button>
            <button type="button" className="btn btn-secondary" onClick={() => navigate('your-phone')}>
              Connect your phone
            </button>
          </div>
        </div>
      </section>

      <div className="stat-grid">
        {cards.map((card) => (
          <section key={card.title} className="stat-card" data-testid="home-card" aria-label={card.title}>
            <div className="stat-label">{card.title}</div>
            <div className="stat-value">{card.value}</div>
            <div className="stat-note">{card.note}</div>
          </section>
        ))}
      </div>

      <section className="panel home-missions" data-testid="home-missions">
        <div className="home-missions-head">
          <div>
            <div className="eyebrow">
              <Sparkles size={14} aria-hidden="true" /> YOUR FIRST MISSIONS
            </div>
            <h2>Small steps. Stronger boundaries.</h2>
            <p>Build your setup one useful step at a time.</p>
          </div>
          <div className="home-progress-count">
            <span className="home-progress-big" data-testid="missions-done">
              {failed ? '—' : doneCount}
            </span>
            <span> / 4</span>
            <div className="fine">steps currently complete</div>
          </div>
        </div>
        {!failed && <progress className="home-progress" max={4} value={doneCount} aria-label="Setup steps complete" />}
        <p className="fine">Setup progress, not a safety score. Steps reflect your current settings.</p>
        <div className="mission-grid">
          {missions.map((mission) => {
            const complete = mission.done && !failed;
            const status = failed ? 'UNCONFIRMED' : mission.done ? 'COMPLETE' : 'TO DO';
            return (
              <button
                key={mission.number}
                type="button"
                className={complete ? 'mission mission-done' : 'mission'}
                data-testid="mission"
                onClick={() => navigate(mission.page)}
              >
                {complete ? (
                  <CircleCheck size={20} aria-hidden="true" className="mission-icon" />
                ) : (
                  <Circle size={20} aria-hidden="true" className="mission-icon" />
                )}
                <span className="mission-text">
                  <small>
                    MISSION {mission.number} · {status}
                  </small>
                  <strong>{mission.title}</strong>
                  <span className="fine">{mission.detail}</span>
                </span>
                <ArrowRight size={16} aria-hidden="true" />
              </button>
            );
          })}
        </div>
        {doneCount === 4 && !failed && (
          <p className="home-milestone">
            ✓ Setup milestone reached. Keep reviewing requests and checking your coverage.
          </p>
        )}
      </section>

      {(monitor.errors.length > 0 || monitor.droppedEvents > 0) && (
        <div className="alert-banner" data-testid="home-coverage">
          <TriangleAlert size={16} aria-hidden="true" />
          <span>
            Monitoring coverage needs attention: {countOf(monitor.errors.length, 'error', 'errors')} and{' '}
            {countOf(monitor.droppedEvents, 'dropped notification', 'dropped notifications')}.
          </span>
          <button type="button" className="btn btn-secondary" onClick={() => navigate('live-activity')}>
            Review coverage
          </button>
        </div>
      )}

      <div className="notice-line live-notice" data-testid="home-notice">
        <ShieldAlert size={16} aria-hidden="true" />
        <span>{HOME_NOTICE}</span>
      </div>
    </div>
  );
}
