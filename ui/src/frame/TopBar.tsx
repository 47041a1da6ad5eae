// The top bar: breadcrumb with the current page and the local-first status.
import { ChevronRight, Power } from 'lucide-react';
import { insideDesktopShell, invoke } from './bridge';

export function TopBar({ label }: { label: string }) {
  return (
    <header className="topbar">
      <nav className="breadcrumb" aria-label="Breadcrumb">
        <span>Workspace</span>
        <ChevronRight size={14} aria-hidden="true" />
        <span className="breadcrumb-current" data-testid="breadcrumb-current">
          {label}
        </span>
      </nav>
      <div className="topbar-status">
        <span className="status-dot" aria-hidden="true" />
        <span>Local-first</span>
        <span className="avatar" aria-label="Local user" role="img">
          KV
        </span>
        {insideDesktopShell() && (
          <button
            type="button"
            className="btn btn-secondary quit-button"
            data-testid="quit-app"
            title="Quit Korvane: protection stops until you open it again"
            onClick={() => void invoke<null>('quit_app').catch(() => undefined)}
          >
            <Power size={14} aria-hidden="true" />
            Quit
          </button>
        )}
      </div>
    </header>
  );
}
