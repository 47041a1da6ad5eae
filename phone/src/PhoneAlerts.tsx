// "Alert me on this phone": turns Web Push alerts on or off for the paired phone and says
// plainly whether they are on, or why they cannot be (blocked, unsupported, iOS outside the Home
// Screen, a relay without push). The browser's permission is asked only from the button.
import { useCallback, useEffect, useState } from 'react';
import type { PhoneApprovals } from '@shared/phoneApprovals';
import { AlertsProblem, TEXTS, alertsState, browserPush, turnOff, turnOn, type PushBrowser } from './pushAlerts';

// One boundary object for the page's life, so that effects depending on it run once.
const BROWSER = browserPush();

type View = { kind: 'checking' } | { kind: 'on' | 'off'; publicKey: string } | { kind: 'unavailable'; text: string };

export function PhoneAlerts({ controller, browser = BROWSER }: { controller: PhoneApprovals; browser?: PushBrowser }) {
  const credential = controller.state?.credential ?? '';
  const [view, setView] = useState<View>({ kind: 'checking' });
  const [problem, setProblem] = useState('');
  const [busy, setBusy] = useState(false);

  const check = useCallback(async () => {
    const support = browser.support();
    if (support !== 'supported') {
      setView({ kind: 'unavailable', text: support === 'ios-home-screen' ? TEXTS.ios : TEXTS.unsupported });
      return;
    }
    if (browser.permission() === 'denied') {
      setView({ kind: 'unavailable', text: TEXTS.denied });
      return;
    }
    try {
      const state = await alertsState(browser, credential);
      if (!state.enabled) setView({ kind: 'unavailable', text: TEXTS.relayOff });
      else setView({ kind: state.subscribed ? 'on' : 'off', publicKey: state.publicKey ?? '' });
    } catch (failure) {
      setView({ kind: 'off', publicKey: '' });
      setProblem(failure instanceof AlertsProblem ? failure.message : TEXTS.failed);
    }
  }, [browser, credential]);

  useEffect(() => {
    if (credential) void check();
  }, [check, credential]);

  const change = async (on: boolean) => {
    if (busy || (view.kind !== 'on' && view.kind !== 'off')) return;
    setBusy(true);
    setProblem('');
    try {
      if (on) {
        let key = view.publicKey;
        if (!key) key = (await alertsState(browser, credential)).publicKey ?? '';
        await turnOn(browser, credential, key);
        setView({ kind: 'on', publicKey: key });
      } else {
        await turnOff(browser, credential);
        setView({ kind: 'off', publicKey: view.publicKey });
      }
    } catch (failure) {
      const text = failure instanceof AlertsProblem ? failure.message : TEXTS.failed;
      if (text === TEXTS.denied) setView({ kind: 'unavailable', text });
      else setProblem(text);
    } finally {
      setBusy(false);
    }
  };

  if (!credential) return null;
  return (
    <section className="card alerts" aria-labelledby="alerts-title" data-testid="phone-alerts">
      <h2 id="alerts-title">Alerts</h2>
      {view.kind === 'checking' && <p className="muted">Checking alerts…</p>}
      {view.kind === 'unavailable' && (
        <p role="status" data-testid="alerts-status">
          {view.text}
        </p>
      )}
      {(view.kind === 'on' || view.kind === 'off') && (
        <>
          <p role="status" data-testid="alerts-status">
            {view.kind === 'on' ? TEXTS.on : TEXTS.off}
          </p>
          <button
            type="button"
            className={view.kind === 'on' ? 'btn' : 'btn btn-primary'}
            data-testid="alerts-toggle"
            disabled={busy}
            onClick={() => void change(view.kind === 'off')}
          >
            {view.kind === 'on' ? 'Turn off alerts' : 'Alert me on this phone'}
          </button>
        </>
      )}
      {problem && (
        <p role="alert" className="outcome-error" data-testid="alerts-problem">
          {problem}
        </p>
      )}
    </section>
  );
}
