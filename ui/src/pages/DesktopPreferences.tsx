// Settings that belong to the desktop app rather than the protection policy: notifications for
// waiting requests, the permission service at launch, and what closing the window does. Each
// switch saves at once.
import { useEffect, useState } from 'react';
import { Bell } from 'lucide-react';
import { invoke, insideDesktopShell } from '../frame/bridge';

export interface AppPreferences {
  notifications: boolean;
  startServiceAtLaunch: boolean;
  closeToBackground: boolean | null;
}

interface Toggle {
  key: 'notifications' | 'startServiceAtLaunch' | 'closeToBackground';
  label: string;
  detail: string;
}

const TOGGLES: Toggle[] = [
  {
    key: 'notifications',
    label: 'Show a desktop notification for each waiting request',
    detail: 'Allow once or Block from the notification; many requests at once are grouped into one.',
  },
  {
    key: 'startServiceAtLaunch',
    label: 'Start the permission service when Korvane starts',
    detail: 'Agents find the new address on their own through the SDK.',
  },
  {
    key: 'closeToBackground',
    label: 'Keep protecting in the background when the window is closed',
    detail: 'Open Korvane again to show the window; Quit ends protection.',
  },
];

export function DesktopPreferences() {
  const [prefs, setPrefs] = useState<AppPreferences | null>(null);
  const [atLogin, setAtLogin] = useState<boolean | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!insideDesktopShell()) return;
    let live = true;
    invoke<AppPreferences>('get_app_preferences').then(
      (value) => live && setPrefs(value),
      (e: unknown) => live && setError(e instanceof Error ? e.message : String(e)),
    );
    invoke<boolean>('get_start_at_login').then(
      (value) => live && setAtLogin(value),
      (e: unknown) => live && setError(e instanceof Error ? e.message : String(e)),
    );
    return () => {
      live = false;
    };
  }, []);

  const change = (key: Toggle['key'], value: boolean) => {
    if (!prefs || busy) return;
    setBusy(true);
    setError('');
    const next = { ...prefs, [key]: value };
    const preferences = {
      notifications: next.notifications,
      startServiceAtLaunch: next.startServiceAtLaunch,
      closeToBackground: next.closeToBackground,
    };
    invoke<AppPreferences>('save_app_preferences', { preferences })
      .then(setPrefs, (e: unknown) => setError(e instanceof Error ? e.message : String(e)))
      .finally(() => setBusy(false));
  };

  const changeAtLogin = (enabled: boolean) => {
    if (busy) return;
    setBusy(true);
    setError('');
    invoke<null>('set_start_at_login', { enabled })
      .then(
        () => setAtLogin(enabled),
        (e: unknown) => setError(e instanceof Error ? e.message : String(e)),
      )
      .finally(() => setBusy(false));
  };

  return (
    <section className="panel desktop-preferences" aria-labelledby="desktop-preferences-heading">
      <div className="card-head">
        <span className="card-icon" aria-hidden="true">
          <Bell size={18} />
        </span>
        <div>
          <h2 id="desktop-preferences-heading">Desktop</h2>
          <p className="muted">How Korvane makes sure you see every request.</p>
        </div>
      </div>
      {prefs === null && !error && <p className="muted">Loading…</p>}
      {error && (
        <p className="error-text" role="alert">
          {error}
        </p>
      )}
      {prefs && (
        <ul className="preference-list">
          {TOGGLES.map((toggle) => (
            <li key={toggle.key}>
              <label className="preference">
                <input
                  type="checkbox"
                  data-testid={`preference-${toggle.key}`}
                  checked={prefs[toggle.key] === true}
                  disabled={busy}
                  onChange={(event) => change(toggle.key, event.target.checked)}
                />
                <span>
                  <strong>{toggle.label}</strong>
                  <span className="small muted">{toggle.detail}</span>
                </span>
              </label>
            </li>
          ))}
          {atLogin !== null && (
            <li>
              <label className="preference">
                <input
                  type="checkbox"
                  data-testid="preference-startAtLogin"
                  checked={atLogin}
                  disabled={busy}
                  onChange={(event) => changeAtLogin(event.target.checked)}
                />
                <span>
                  <strong>Start Korvane when I log in</strong>
                  <span className="small muted">Korvane starts in the background; open it to show the window.</span>
                </span>
              </label>
            </li>
          )}
        </ul>
      )}
    </section>
  );
}
