// The "Your phone" page: the desktop's side of the phone protocol, created once with the window, and
// its panel. The frame keeps this mounted while other pages show (it is only hidden), so the
// relay exchange, request forwarding and decision intake keep running in the background.
import { useState } from 'react';
import { DesktopApprovals } from './desktopApprovals';
import { PairingPanel } from './PairingPanel';
import { RemoteTestPanel } from './RemoteTestPanel';
import { desktopRelayHost } from './desktopHost';

export function YourPhone({ hidden = false }: { hidden?: boolean }) {
  const [controller] = useState(() => new DesktopApprovals(desktopRelayHost()));
  return <PairingPanel controller={controller} hidden={hidden} activeContent={<RemoteTestPanel />} />;
}
