// Live activity page: starts and stops the monitor, edits the candidate process names,
// shows the current coverage and the stored observations with a case-insensitive filter.
import { memo, useMemo, useState } from 'react';
import { Radio, Search, TriangleAlert } from 'lucide-react';
import type { PageProps } from '../frame/pages';
import { RiskBadge } from '../frame/RiskBadge';
import { useLiveFrame, type LiveFrame } from '../frame/liveFrame';
import { LiveFrameView } from '../frame/liveLayout';
import { LiveAnnouncer, useArrivals } from '../frame/LiveAnnouncer';
import { saveMonitoringConfig, setMonitoring } from '../frame/bridge';
import { categoryLabel, localDateTime } from '../frame/liveLabels';
import type { LiveSnapshot, Observation } from '../frame/liveTypes';
import { countOf } from '../frame/labels';
import { platformTexts } from '../frame/platform';
import './LivePages.css';
import { FORMAT_WARNING, hasFormatCharacters, visibleText } from '../frame/visibleText';

export const MONITORING_NOTICE =
  'Read-only observations. No system-wide blocking, credential-read interception, or verified attribution of file changes.';

/** The names the editor sends: each line trimmed, empty lines dropped. */
export function namesFromText(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line !== '');
}

/** Observations whose "{resource} {category}" contains the filter, ignoring case. */
export function filterObservations(observations: Observation[], filter: string): Observation[] {
  const needle = filter.toLowerCase();
  if (needle === '') return observations;
  return observations.filter((o) => `${o.resource} ${o.category}`.toLowerCase().includes(needle));
}

export function LiveActivity(_props: PageProps) {
  const frame = useLiveFrame();
  // Page-local: typed names and the filter are lost when the page is left.
  const [typedNames, setTypedNames] = useState<string | null>(null);
  const [filter, setFilter] = useState('');
  const arrival = useArrivals(frame.snapshot, { monitor: true });
  return (
    <div className="page-stack live-page" data-testid="monitoring-page">
      <LiveAnnouncer message={arrival} />
      <LiveFrameView frame={frame} notice={MONITORING_NOTICE}>
        {(snapshot) => (
          <MonitoringBody
            frame={frame}
            snapshot={snapshot}
            typedNames={typedNames}
            onType={setTypedNames}
            filter={filter}
            onFilter={setFilter}
          />
        )}
      </LiveFrameView>
    </div>
  );
}

interface BodyProps {
  frame: LiveFrame;
  snapshot: LiveSnapshot;
  /** The editor's text once the user has typed; null until then (the saved names are shown). */
  typedNames: string | null;
  onType(text: string): void;
  filter: string;
  onFilter(text: string): void;
}

function MonitoringBody({ frame, snapshot, typedNames, onType, filter, onFilter }: BodyProps) {
  const { monitor, config, observations } = snapshot;
  const locked = frame.locked;
  const savedNames = config.agentNames.join('\n');
  // Until the user types, every refresh shows the stored names; afterwards the typed text stays.
  const namesText = typedNames ?? savedNames;
  const chip = !monitor.supported ? 'Unavailable on this OS' : monitor.running ? 'Running' : 'Stopped';

  const toggle = () => void frame.action(() => setMonitoring(!monitor.running));
  const save = () => void frame.action(() => saveMonitoringConfig({ agentNames: namesFromText(namesText) }));

  return (
    <>
      <section className="panel live-control" data-testid="monitoring-panel">
        <div className="live-control-text">
          <div className="live-control-title">
            <Radio size={20} aria-hidden="true" />
            <h2>Native monitoring</h2>
            <span
              className={monitor.supported && monitor.running ? 'chip chip-green' : 'chip chip-muted'}
              data-testid="monitoring-state"
            >
              {chip}
            </span>
          </div>
          <p className="fine">
            Process candidates every 2 seconds; change notifications for configured protected folders.
          </p>
          <p className="fine">
            Restart monitoring after editing protected folders in Settings. No document contents or process command
            lines are collected.
          </p>
        </div>
        <button
          type="button"
          className="btn btn-primary"
          data-testid="monitoring-toggle"
          disabled={locked || !monitor.supported}
          onClick={toggle}
        >
          {monitor.running ? 'Stop monitoring' : 'Start monitoring'}
        </button>
      </section>

      {monitor.errors.map((message, index) => (
        <div key={`${index}:${message}`} className="alert-banner" data-testid="monitor-error">
          <TriangleAlert size={16} aria-hidden="true" />
          <span>{message}</span>
        </div>
      ))}
      {monitor.droppedEvents > 0 && (
        <div className="alert-banner" data-testid="monitor-dropped">
          <TriangleAlert size={16} aria-hidden="true" />
          <span>
            {monitor.droppedEvents === 1
              ? '1 notification was dropped.'
              : `${monitor.droppedEvents.toLocaleString()} notifications were dropped.`}{' '}
            Observations are incomplete.
          </span>
        </div>
      )}

      <div className="two-columns">
        <section className="panel" data-testid="names-panel">
          <h2 className="panel-title">Candidate executable names</h2>
          <p className="fine">{platformTexts().namesHint}</p>
          <textarea
            rows={5}
            aria-label="Candidate executable names"
            data-testid="names-editor"
            className="mono"
            spellCheck={false}
            value={namesText}
            disabled={monitor.running}
            onChange={(event) => onType(event.target.value)}
          />
          <button
            type="button"
            className="btn btn-secondary"
            data-testid="names-save"
            disabled={locked || monitor.running || namesText === savedNames}
            onClick={save}
          >
            Save process names
          </button>
        </section>

        <section className="panel" data-testid="coverage-panel">
          <h2 className="panel-title">Current coverage</h2>
          <p className="fine" data-testid="coverage-counts">
            {countOf(monitor.processes.length, 'process candidate', 'process candidates')} ·{' '}
            {countOf(monitor.watchedFolders.length, 'active folder watch', 'active folder watches')}
          </p>
          <p className="fine">
            Last process scan: {monitor.lastScan ? localDateTime(monitor.lastScan) : 'Not scanned'}
          </p>
          {monitor.watchedFolders.length > 0 ? (
            <ul className="watched-folders" data-testid="watched-folders">
              {monitor.watchedFolders.map((folder) => (
                <li key={folder} className="mono">
                  {folder}
                </li>
              ))}
            </ul>
          ) : (
            <p className="fine">
              No active folder watches. Select existing folders in Settings, then start monitoring.
            </p>
          )}
          {monitor.processes.map((process) => (
            <div key={`${process.pid}:${process.startedAt}`} className="process-row" data-testid="process-row">
              <strong>{visibleText(process.name)}</strong>
              <small>
                PID {process.pid} · Started {localDateTime(process.startedAt * 1000)}
              </small>
              <span className="mono">
                {process.executable != null ? visibleText(process.executable) : 'Executable path unavailable'}
              </span>
            </div>
          ))}
        </section>
      </div>

      <ObservationsPanel observations={observations} filter={filter} onFilter={onFilter} />
    </>
  );
}

function ObservationsPanel({
  observations,
  filter,
  onFilter,
}: {
  observations: Observation[];
  filter: string;
  onFilter(text: string): void;
}) {
  const shown = useMemo(() => filterObservations(observations, filter), [observations, filter]);
  const keys = useMemo(() => observationKeys(shown), [shown]);
  return (
    <section className="panel" data-testid="observations-panel">
      <h2 className="panel-title">Observed activity</h2>
      <p className="fine">
        Latest 300 records · 2,000 retained · Changes are already observed, never retroactively blocked.
      </p>
      <label className="search-field observation-filter">
        <Search size={16} aria-hidden="true" />
        <input
          type="search"
          aria-label="Search observations"
          data-testid="observation-filter"
          placeholder="Filter observed resources…"
          value={filter}
          onChange={(event) => onFilter(event.target.value)}
        />
      </label>
      {observations.length === 0 ? (
        <div className="list-empty">
          <strong>No observations yet</strong>
          <p className="fine">{platformTexts().monitorEmpty}</p>
        </div>
      ) : (
        <div className="observation-list">
          {shown.map((observation, index) => (
            <ObservationRow key={keys[index]} observation={observation} />
          ))}
        </div>
      )}
    </section>
  );
}

/** Stable row keys across refreshes: the record's own fields, with a counter for exact repeats. */
function observationKeys(observations: Observation[]): string[] {
  const seen = new Map<string, number>();
  return observations.map((o) => {
    const base = `${o.timestamp}|${o.category}|${o.resource}`;
    const count = seen.get(base) ?? 0;
    seen.set(base, count + 1);
    return `${base}|${count}`;
  });
}

const ObservationRow = memo(
  function ObservationRow({ observation }: { observation: Observation }) {
    const { actor } = observation;
    return (
      <article className="observation-row" data-testid="observation" data-category={observation.category}>
        <div className="observation-head">
          <strong>{categoryLabel(observation.category)}</strong>
          <RiskBadge risk={observation.risk} />
          <span className="chip">OBSERVED</span>
        </div>
        <p className="mono">{visibleText(observation.resource)}</p>
        {hasFormatCharacters(observation.resource, actor?.name) && (
          <p className="fine format-warning" data-testid="format-warning">
            {FORMAT_WARNING}
          </p>
        )}
        <p className="fine">{observation.explanation}</p>
        <p className="small">
          {localDateTime(observation.timestamp)} ·{' '}
          {actor ? `${visibleText(actor.name)} (PID ${actor.pid})` : 'Actor unknown'}
        </p>
      </article>
    );
  },
  (a, b) => {
    const x = a.observation;
    const y = b.observation;
    return (
      x === y ||
      (x.timestamp === y.timestamp &&
        x.category === y.category &&
        x.resource === y.resource &&
        x.risk === y.risk &&
        x.explanation === y.explanation &&
        x.actor?.pid === y.actor?.pid &&
        x.actor?.name === y.actor?.name)
    );
  },
);
