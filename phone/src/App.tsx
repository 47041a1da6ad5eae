// The phone app's one screen: the shared pairing panel in the phone role and, once paired, the
// request screen inside it.
import { useCallback, useState } from 'react';
import { PairingPanel } from '@shared/PairingPanel';
import { PhoneApprovals, type PhoneHost } from '@shared/phoneApprovals';
import { PhoneAlerts } from './PhoneAlerts';
import { RequestScreen } from './RequestScreen';

export function App({ host }: { host: PhoneHost }) {
  const [controller] = useState(() => new PhoneApprovals(host));
  // A new request buzzes the phone once (where the browser allows it).
  const alert = useCallback(() => {
    if (typeof navigator.vibrate === 'function') navigator.vibrate(200);
  }, []);
  return (
    <div className="phone-app">
      <header className="phone-top">
        <img src={`${import.meta.env.BASE_URL}icons/icon-192.png`} alt="" width={36} height={36} />
        <h1 className="brand">KORVANE</h1>
      </header>
      <main>
        <PairingPanel
          controller={controller}
          activeContent={
            <>
              <RequestScreen controller={controller} onRequest={alert} />
              <PhoneAlerts controller={controller} />
            </>
          }
          activeContentFirst
        />
      </main>
      <footer className="phone-foot">End-to-end encrypted between this phone and your computer.</footer>
    </div>
  );
}
