// The visible part of the live frame shared by AI permissions and Live activity: the notice line,
// the stale-status banner with "Retry", the refresh line, and the loading/unavailable panel shown
// until the first snapshot arrives.
import type { ReactNode } from 'react';
import { RefreshCw, ShieldAlert, TriangleAlert } from 'lucide-react';
import type { LiveFrame } from './liveFrame';
import { localTime } from './liveLabels';
import type { LiveSnapshot } from './liveTypes';

export interface LiveFrameViewProps {
  frame: LiveFrame;
  /** The page's notice line. */
  notice: string;
  /** The page body, drawn once a snapshot is available. */
  children(snapshot: LiveSnapshot): ReactNode;
}

export function LiveFrameView({ frame, notice, children }: LiveFrameViewProps) {
  const { snapshot, error, busy, lastRefresh } = frame;
  const retry = () => void frame.refresh();

  if (!snapshot) {
    return (
      <section className="panel empty-state live-loading" data-testid="live-loading">
        {error ? (
          <>
            <h2>Local service unavailable</h2>
            <p role="alert" data-testid="live-unavailable-error">
              {error}
            </p>
          </>
        ) : (
          <h2>Loading local services…</h2>
        )}
        <button type="button" className="btn btn-secondary" disabled={busy} onClick={retry}>
          <RefreshCw size={16} aria-hidden="true" />
          Retry
        </button>
      </section>
    );
  }

  return (
    <>
      <div className="notice-line live-notice" data-testid="live-notice">
        <ShieldAlert size={16} aria-hidden="true" />
        <span>{notice}</span>
      </div>
      {error && (
        <div className="error-banner live-error" role="alert" data-testid="live-error">
          <TriangleAlert size={18} aria-hidden="true" />
          <span className="error-text">Refresh or operation failed. Displayed status may be stale. {error}</span>
          <button type="button" className="btn btn-secondary" disabled={busy} onClick={retry}>
            Retry
          </button>
        </div>
      )}
      <div className="live-refresh-line" data-testid="live-refresh-line">
        <span>
          Last refresh: {lastRefresh ? localTime(lastRefresh) : 'waiting'} · Automatically refreshes every 3 seconds
        </span>
        <button type="button" className="btn-text" disabled={busy} onClick={retry}>
          <RefreshCw size={14} aria-hidden="true" />
          Refresh
        </button>
      </div>
      {children(snapshot)}
    </>
  );
}
