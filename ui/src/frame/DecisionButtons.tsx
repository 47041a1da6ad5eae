// The three decision buttons shared by the practice dialog and the permission requests.
import type { Choice } from './types';

const BUTTONS: { choice: Choice; label: string; danger?: boolean }[] = [
  { choice: 'ALLOW_ONCE', label: 'Allow once' },
  { choice: 'ALWAYS_ALLOW', label: 'Always allow' },
  { choice: 'BLOCK', label: 'Block', danger: true },
];

export interface DecisionButtonsProps {
  disabled?: boolean;
  onDecide(choice: Choice): void;
  /** Choices to leave out (for example ALWAYS_ALLOW where no exception can be kept). */
  hide?: Choice[];
  /** Choices shown but disabled (for example ALLOW_ONCE while the permission service is stopped). */
  disabledChoices?: Choice[];
}

export function DecisionButtons({ disabled, onDecide, hide = [], disabledChoices = [] }: DecisionButtonsProps) {
  return (
    <div className="decision-buttons">
      {BUTTONS.filter((b) => !hide.includes(b.choice)).map((b) => (
        <button
          key={b.choice}
          type="button"
          className={b.danger ? 'btn btn-decision btn-danger' : 'btn btn-decision'}
          disabled={disabled || disabledChoices.includes(b.choice)}
          onClick={() => onDecide(b.choice)}
        >
          {b.label}
        </button>
      ))}
    </div>
  );
}
