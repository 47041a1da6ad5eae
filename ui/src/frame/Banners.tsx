// Frame banners and panels shared by several pages: simulation tag, error banner, notice line,
// the empty state of the practice pages, the footer and a plain placeholder panel.
import type { ReactNode } from 'react';
import { CircleCheck, Lock, Shield, TriangleAlert } from 'lucide-react';

export function SimulationBanner() {
  return (
    <div className="simulation-banner">
      <span className="tag">SIMULATION</span>
      <span>
        Simulation workspace · These events do not monitor or block real agents. Open Monitoring or Integrations for
        live services.
      </span>
    </div>
  );
}

/** The frame's error banner; without `onRetry` (a refused edit, not a lost connection) it offers no retry. */
export function ErrorBanner({ message, busy, onRetry }: { message: string; busy: boolean; onRetry?: () => void }) {
  return (
    <div className="error-banner" role="alert" data-testid="error-banner">
      <TriangleAlert size={18} aria-hidden="true" />
      <span className="error-text">{message}</span>
      {onRetry && (
        <button type="button" className="btn btn-secondary" disabled={busy} onClick={onRetry}>
          Retry connection
        </button>
      )}
    </div>
  );
}

export function NoticeLine({ message }: { message: string }) {
  return (
    <div className="notice-line" role="status" data-testid="notice">
      <CircleCheck size={16} aria-hidden="true" />
      <span>{message}</span>
    </div>
  );
}

export function CoreEmptyState({ busy }: { busy: boolean }) {
  return (
    <section className="panel empty-state" data-testid="core-empty-state">
      <Shield size={40} className="empty-icon" aria-hidden="true" />
      {busy ? (
        <>
          <h2>Opening local workspace…</h2>
          <p>Loading settings and activity from SQLite.</p>
        </>
      ) : (
        <>
          <h2>Desktop connection required</h2>
          <p>Open the Korvane desktop application to use the local database and simulation engine.</p>
        </>
      )}
    </section>
  );
}

export function PlaceholderPanel({ children, testId }: { children?: ReactNode; testId?: string }) {
  return (
    <section className="panel placeholder-panel" data-testid={testId}>
      {children}
    </section>
  );
}

export function Footer() {
  return (
    <footer className="footer">
      <span className="footer-left">
        <Lock size={14} aria-hidden="true" />
        No document or prompt uploads. Phone approvals use an encrypted relay.
      </span>
      <span>Korvane</span>
    </footer>
  );
}
