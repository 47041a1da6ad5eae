// The fixed sidebar: logo, navigation entries, privacy note and version row.
import { ChevronRight, Lock } from 'lucide-react';
import logo from '../assets/display/korvane-puppy-logo-v1.png';
import { PAGES, type PageId } from './pages';

export function Sidebar({
  current,
  onNavigate,
  waiting = 0,
}: {
  current: PageId;
  onNavigate(page: PageId): void;
  /** Requests waiting for a decision, counted on the AI permissions entry. */
  waiting?: number;
}) {
  return (
    <aside className="sidebar" data-testid="sidebar">
      <div className="logo-tile">
        <img src={logo} alt="KORVANE — Korvane" width={366} height={122} decoding="async" />
      </div>
      <div className="sidebar-label">SECURITY WORKSPACE</div>
      <nav className="nav" aria-label="Main navigation">
        <ul>
          {PAGES.map((page) => {
            const active = page.id === current;
            const Icon = page.icon;
            return (
              <li key={page.id}>
                <button
                  type="button"
                  className={active ? 'nav-item active' : 'nav-item'}
                  aria-current={active ? 'page' : undefined}
                  data-testid={`nav-${page.id}`}
                  data-page={page.id}
                  onClick={() => onNavigate(page.id)}
                >
                  <Icon className="nav-icon" size={18} aria-hidden="true" />
                  <span className="nav-label">{page.label}</span>
                  {page.id === 'ai-permissions' && waiting > 0 && (
                    <span className="nav-count" data-testid="nav-waiting-count">
                      {waiting}
                      <span className="visually-hidden"> waiting</span>
                    </span>
                  )}
                  {active && <ChevronRight className="nav-chevron" size={16} aria-hidden="true" />}
                </button>
              </li>
            );
          })}
        </ul>
      </nav>
      <div className="sidebar-bottom">
        <div className="privacy-note">
          <Lock size={16} aria-hidden="true" />
          <div>
            <strong>Private by design</strong>
            <span>Stored on your device</span>
          </div>
        </div>
        <div className="version-row">
          <span>v0.2.0</span>
        </div>
      </div>
    </aside>
  );
}
