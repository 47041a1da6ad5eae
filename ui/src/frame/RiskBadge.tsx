// The risk pill: a coloured dot followed by the risk word.
import type { Risk } from './types';

export function RiskBadge({ risk }: { risk: Risk }) {
  return (
    <span className={`risk-badge risk-${risk.toLowerCase()}`} data-risk={risk}>
      <span className="risk-dot" aria-hidden="true" />
      {risk}
    </span>
  );
}
