// Phone pairing panel: created once with the window and kept mounted while other pages show,
// so that its relay exchange keeps running. Placeholder until the pairing controller is built.
import { PlaceholderPanel } from '../frame/Banners';

export function PhoneApprovals() {
  return <PlaceholderPanel testId="phone-placeholder" />;
}
