// Modal focus handling: moves focus into the dialog, keeps Tab inside it, closes on Escape
// (when allowed), never lets focus fall back to the page body while the dialog is open, and on
// closing gives focus to the element that opened it.
import { useEffect, useRef, type RefObject } from 'react';

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export interface DialogFocusOptions {
  /**
   * The element that opened the dialog, looked up when it closes (a row re-drawn meanwhile is a
   * new element). Without it, or when it is gone, focus goes back to what had it at opening.
   */
  returnFocus?: () => HTMLElement | null;
}

/** True when nothing in particular has focus: the page body, or an element that left the page. */
function focusLost(): boolean {
  const active = document.activeElement;
  return !active || active === document.body || !active.isConnected;
}

export function useDialogFocus(
  ref: RefObject<HTMLElement | null>,
  onEscape: () => void,
  options: DialogFocusOptions = {},
) {
  const escape = useRef(onEscape);
  escape.current = onEscape;
  const returnFocus = useRef(options.returnFocus);
  returnFocus.current = options.returnFocus;

  useEffect(() => {
    const container = ref.current;
    if (!container) return;
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const first = container.querySelector<HTMLElement>(FOCUSABLE);
    (first ?? container).focus();

    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        escape.current();
        return;
      }
      if (event.key !== 'Tab') return;
      const items = Array.from(container.querySelectorAll<HTMLElement>(FOCUSABLE));
      if (items.length === 0) {
        event.preventDefault();
        container.focus();
        return;
      }
      const head = items[0];
      const tail = items[items.length - 1];
      const active = document.activeElement;
      const inside = active instanceof Node && container.contains(active);
      if (event.shiftKey && (active === head || !inside || active === container)) {
        event.preventDefault();
        tail.focus();
      } else if (!event.shiftKey && (active === tail || !inside)) {
        event.preventDefault();
        head.focus();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      // Focus moved on purpose to something outside the dialog stays where it is.
      const active = document.activeElement;
      if (!focusLost() && !(active instanceof Node && container.contains(active))) return;
      const opener = returnFocus.current?.();
      if (opener && opener.isConnected) opener.focus();
      else if (previous && previous.isConnected) previous.focus();
    };
  }, [ref]);

  // A control that goes away or turns disabled under the focus (decision buttons once a decision
  // is saved) leaves it on the page body: take it back into the dialog.
  useEffect(() => {
    const container = ref.current;
    if (container && focusLost()) container.focus();
  });
}
