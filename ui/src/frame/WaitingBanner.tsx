// Shown on every page while agents wait for a decision: the count and "Review N requests", which
// opens AI permissions on the first waiting card.
import { BellRing } from 'lucide-react';
import { reviewLabel } from './waiting';

export function WaitingBanner({ waiting, onReview }: { waiting: number; onReview(): void }) {
  return (
    <div className="waiting-banner" role="status" data-testid="waiting-banner">
      <BellRing size={16} aria-hidden="true" />
      <span>
        {waiting === 1
          ? '1 request is waiting for your decision.'
          : `${waiting} requests are waiting for your decision.`}
      </span>
      <button type="button" className="btn btn-primary" data-testid="review-requests" onClick={onReview}>
        {reviewLabel(waiting)}
      </button>
    </div>
  );
}
