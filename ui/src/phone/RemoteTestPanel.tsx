// The remote approval test: a harmless synthetic file whose read must be approved on the phone.
// Polls the test's status every second while shown.
import { useEffect, useRef, useState } from 'react';
import { remoteTestStart, remoteTestStatus } from './desktopHost';

export const WAITING = 'Waiting for your phone decision.';
export const TEST_POLL_MS = 1000;

export function RemoteTestPanel() {
  const [status, setStatus] = useState('');
  const [starting, setStarting] = useState(false);
  const polling = useRef(false);

  useEffect(() => {
    let alive = true;
    const poll = async () => {
      if (polling.current) return;
      polling.current = true;
      try {
        const text = await remoteTestStatus();
        if (alive && typeof text === 'string') setStatus(text);
      } catch {
        // A failed poll changes nothing; the next one tries again.
      } finally {
        polling.current = false;
      }
    };
    const timer = setInterval(() => void poll(), TEST_POLL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, []);

  const start = async () => {
    setStarting(true);
    try {
      setStatus(await remoteTestStart());
    } catch (failure) {
      setStatus(failure instanceof Error ? failure.message : String(failure));
    } finally {
      setStarting(false);
    }
  };

  return (
    <div className="remote-test" data-testid="remote-test">
      <h3>Test your phone connection</h3>
      <p className="muted">
        This creates a temporary .env file containing only a synthetic test value. Its read must receive permission. No
        personal file is accessed.
      </p>
      <button
        type="button"
        className="btn btn-secondary"
        data-testid="remote-test-start"
        disabled={starting || status === WAITING}
        onClick={() => void start()}
      >
        Send harmless test request
      </button>
      <p role="status" className="pairing-status" data-testid="remote-test-status">
        {status}
      </p>
    </div>
  );
}
