// The pairing panel for either role: starts, confirms, cancels and removes a pairing, shows both
// codes and the connection state, and owns the scheduler that ticks the handshake. It follows the
// handshake's view through a subscription. On the desktop it stays mounted while other pages show,
// so requests keep flowing to the phone.
import { useEffect, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import type { DesktopApprovals } from './desktopApprovals';
import type { PhoneApprovals } from './phoneApprovals';
import { displayCode } from './protocol';
import { TickScheduler } from './scheduler';
import './pairing.css';

/** The phone's sentence: its protected storage lives in the installed app. */
export const STORAGE_UNAVAILABLE = 'Protected device storage is unavailable. Open the installed app.';
/** The desktop's sentence: its protected storage is the desktop keyring. */
export const DESKTOP_STORAGE_UNAVAILABLE =
  'Protected device storage is unavailable. The desktop keyring (Secret Service) is not running or is locked: unlock it in your passwords and keys app, or sign in to your desktop session again, then restart Korvane.';
export const LIFECYCLE_EVENT = 'korvane-lifecycle';

interface Props {
  controller: DesktopApprovals | PhoneApprovals;
  hidden?: boolean;
  /** Shown while the pairing is active: the remote test (desktop) or the request (phone). */
  activeContent?: ReactNode;
  /** Puts the active content right under the heading (the phone's request comes first). */
  activeContentFirst?: boolean;
}

function timeOfDay(ms: number): string {
  return new Date(ms).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

export function PairingPanel({ controller, hidden = false, activeContent, activeContentFirst = false }: Props) {
  const desktop = controller.role === 'desktop';
  const phone = controller.role === 'phone' ? controller : null;
  const view = useSyncExternalStore(controller.subscribe, controller.view);
  const [code, setCode] = useState('');
  const [alert, setAlert] = useState('');
  const [busy, setBusy] = useState(false);
  const [ready, setReady] = useState(false);
  const busyRef = useRef(false);
  const schedulerRef = useRef<TickScheduler | null>(null);
  const panelRef = useRef<HTMLElement>(null);
  const activeRef = useRef<HTMLDivElement>(null);
  // The panel's own control that last had the focus. When a step replaces it (the start form
  // gives way to the codes, the confirm button to the saved pairing) the focus would fall to the
  // page body: it moves to what the new step leads with instead.
  const lastFocus = useRef<HTMLElement | null>(null);

  useEffect(() => {
    const last = lastFocus.current;
    const now = document.activeElement;
    if (!last || (now && now !== document.body)) return;
    if (last.isConnected && !(last as HTMLButtonElement).disabled) return;
    const lead = panelRef.current?.querySelector<HTMLElement>('[data-focus-lead]');
    lead?.focus();
    // A lead that cannot take the focus yet (a button while busy) gets it at the next render.
    if (lead && document.activeElement === lead) lastFocus.current = null;
  });

  useEffect(() => {
    let paused = false;
    let alive = true;
    const allowed = () => !phone || (document.visibilityState === 'visible' && !paused);
    const scheduler = new TickScheduler({
      tick: () => controller.tick(),
      allowed,
      onFailure: () => phone?.invalidateConnection(),
    });
    schedulerRef.current = scheduler;

    // The phone treats every return to the foreground or to the network as a new connection.
    const reconnect = () => {
      phone?.invalidateConnection();
      if (allowed()) scheduler.request();
    };
    const onLifecycle = (event: Event) => {
      const detail = (event as CustomEvent<unknown>).detail;
      if (detail !== 'paused' && detail !== 'resumed') return;
      paused = detail === 'paused';
      reconnect();
    };
    if (phone) {
      document.addEventListener('visibilitychange', reconnect);
      window.addEventListener('online', reconnect);
      window.addEventListener(LIFECYCLE_EVENT, onLifecycle);
    }

    controller.restore().then(
      () => {
        if (!alive) return;
        setReady(true);
        scheduler.start();
      },
      () => {
        if (alive) setAlert(desktop ? DESKTOP_STORAGE_UNAVAILABLE : STORAGE_UNAVAILABLE);
      },
    );

    return () => {
      alive = false;
      scheduler.stop();
      if (phone) {
        document.removeEventListener('visibilitychange', reconnect);
        window.removeEventListener('online', reconnect);
        window.removeEventListener(LIFECYCLE_EVENT, onLifecycle);
      }
    };
  }, [controller, desktop, phone]);

  const act = async (operation: () => Promise<void>) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setAlert('');
    try {
      await operation();
      setCode('');
    } catch (failure) {
      const message = failure instanceof Error ? failure.message : '';
      setAlert(message || 'Pairing unavailable.');
    } finally {
      busyRef.current = false;
      setBusy(false);
      // A new pairing starts exchanging at once instead of waiting for the next try.
      schedulerRef.current?.request();
    }
  };

  const { state, verification, candidates } = view;
  const pairing = state?.phase === 'pairing';
  const active = state?.phase === 'active';
  const expired = !!state && pairing && state.expiresAt <= Date.now();

  return (
    <section
      className="panel pairing-panel"
      aria-label="Phone pairing"
      hidden={hidden}
      data-testid="pairing-panel"
      ref={panelRef}
      onFocus={(event) => {
        // What the active content (the request, the remote test) does with the focus is its own.
        lastFocus.current = activeRef.current?.contains(event.target) ? null : event.target;
      }}
      onBlur={(event) => {
        // Gone elsewhere on the page: what happens here no longer moves it.
        const to = event.relatedTarget;
        if (to instanceof Node && !panelRef.current?.contains(to)) lastFocus.current = null;
      }}
    >
      <h2>{desktop ? 'Phone approvals' : 'Pair your computer'}</h2>
      <p className="muted">
        Keep both apps open during pairing and approvals. Only connected AI agents honor these permissions.
      </p>

      {active && activeContentFirst && (
        <div className="pairing-active" ref={activeRef}>
          {activeContent}
        </div>
      )}

      {state && pairing && (
        <div className="pairing-steps">
          {desktop && state.code && (
            <div className="pairing-block">
              <p>Enter this code in KORVANE on your phone. It expires in two minutes.</p>
              <p
                className="pairing-code"
                data-testid="pairing-code"
                tabIndex={-1}
                data-focus-lead={!verification || undefined}
              >
                {displayCode(state.code)}
              </p>
            </div>
          )}
          {verification && desktop && !state.localConfirmed ? (
            <div className="pairing-block">
              <p id="pick-code-help">
                Pick the verification code that your phone shows. Picking another one cancels the pairing.
              </p>
              <div className="code-candidates" role="group" aria-labelledby="pick-code-help">
                {candidates.map((candidate, index) => (
                  <button
                    key={candidate}
                    type="button"
                    className="btn verification-candidate"
                    data-testid="verification-candidate"
                    data-focus-lead={index === 0 || undefined}
                    disabled={busy || expired}
                    onClick={() => void act(() => controller.confirm(candidate))}
                  >
                    {candidate}
                  </button>
                ))}
              </div>
            </div>
          ) : verification ? (
            <div className="pairing-block">
              <p>Compare this entire verification code on both screens. Confirm only if every group matches.</p>
              <p className="verification-code" data-testid="verification-code" tabIndex={-1} data-focus-lead>
                {verification}
              </p>
              <button
                type="button"
                className="btn btn-primary"
                data-testid="confirm-pairing"
                disabled={busy || state.localConfirmed || expired}
                onClick={() => void act(() => controller.confirm())}
              >
                {state.localConfirmed ? 'Confirmed here — waiting for other device' : 'Codes match — confirm pairing'}
              </button>
            </div>
          ) : (
            <p className="muted" tabIndex={-1} data-focus-lead>
              Waiting for the phone to connect…
            </p>
          )}
          <p className="muted" data-testid="pairing-expires">
            Pairing expires: {timeOfDay(state.expiresAt)}
          </p>
        </div>
      )}

      {state && active && (
        <p className="pairing-saved" data-testid="pairing-saved" tabIndex={-1} data-focus-lead>
          <strong>Pairing saved.</strong> Requests appear on the phone while both apps are open. A disconnected phone
          cannot grant approval.
        </p>
      )}

      {state ? (
        <div className="pairing-actions">
          <button
            type="button"
            className="btn btn-danger-outline"
            data-testid="forget-pairing"
            disabled={busy}
            onClick={() => void act(() => controller.forget())}
          >
            {active ? 'Unpair device' : 'Cancel pairing'}
          </button>
        </div>
      ) : (
        <form
          className="pairing-start"
          onSubmit={(event) => {
            event.preventDefault();
            void act(() => controller.start(code));
          }}
        >
          {!desktop && (
            <label className="pairing-field">
              <span>Pairing code from your computer</span>
              <input
                aria-label="Pairing code"
                data-testid="pairing-code-input"
                data-focus-lead
                value={code}
                maxLength={64}
                autoComplete="off"
                autoCorrect="off"
                autoCapitalize="characters"
                spellCheck={false}
                inputMode="text"
                onChange={(event) => setCode(event.target.value)}
              />
            </label>
          )}
          <button
            type="submit"
            className="btn btn-primary"
            data-testid="start-pairing"
            disabled={!ready || busy}
            data-focus-lead={desktop || undefined}
          >
            {desktop ? 'Start pairing' : 'Connect to computer'}
          </button>
        </form>
      )}

      {active && !activeContentFirst && (
        <div className="pairing-active" ref={activeRef}>
          {activeContent}
        </div>
      )}

      {alert && (
        <p className="pairing-alert" role="alert" data-testid="pairing-alert">
          {alert}
        </p>
      )}
      <p role="status" className="pairing-status" data-testid="pairing-message">
        {view.message}
      </p>
      {view.notificationMessage && (
        <p role="status" className="pairing-status" data-testid="pairing-notification">
          {view.notificationMessage}
        </p>
      )}
    </section>
  );
}
