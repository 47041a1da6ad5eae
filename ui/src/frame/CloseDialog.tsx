// Asked once when the window is closed while the permission service runs or a request waits:
// keep protecting in the background (the window hides) or quit. The answer is remembered; it can
// be changed in Settings.
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from './bridge';
import { useDialogFocus } from './useDialogFocus';

function Dialog({ onDone }: { onDone(): void }) {
  const ref = useRef<HTMLDivElement>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  useDialogFocus(ref, onDone);
  const answer = (keepInBackground: boolean) => {
    setBusy(true);
    setError('');
    invoke<null>('close_window', { keepInBackground }).then(onDone, (e: unknown) => {
      setError(e instanceof Error ? e.message : String(e));
      setBusy(false);
    });
  };
  return (
    <div className="dialog-backdrop">
      <div
        ref={ref}
        className="dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="close-dialog-title"
        aria-describedby="close-dialog-text"
        tabIndex={-1}
        data-testid="close-dialog"
      >
        <h2 id="close-dialog-title">Keep protecting in the background?</h2>
        <p id="close-dialog-text">
          Agents are asking Korvane for permission. In the background Korvane keeps answering them and notifies you of
          every request; open Korvane again to show this window. Korvane remembers your answer; you can change it in
          Settings.
        </p>
        {error && (
          <p className="dialog-error" role="alert">
            {error}
          </p>
        )}
        <div className="dialog-actions">
          <button
            type="button"
            className="btn btn-primary"
            data-testid="close-keep"
            disabled={busy}
            onClick={() => answer(true)}
          >
            Keep protecting in the background
          </button>
          <button
            type="button"
            className="btn btn-secondary"
            data-testid="close-quit"
            disabled={busy}
            onClick={() => answer(false)}
          >
            Quit Korvane
          </button>
          <button type="button" className="btn btn-secondary" disabled={busy} onClick={onDone}>
            Cancel
          </button>
        </div>
      </div>
    </div>
  );
}

/** Listens for the desktop's close request and shows the question. */
export function CloseDialog() {
  const [open, setOpen] = useState(false);
  useEffect(() => {
    const onEvent = () => setOpen(true);
    window.addEventListener('korvane:close-requested', onEvent);
    return () => window.removeEventListener('korvane:close-requested', onEvent);
  }, []);
  const done = useCallback(() => setOpen(false), []);
  return open ? <Dialog onDone={done} /> : null;
}
