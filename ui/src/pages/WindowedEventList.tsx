// The practice history's rows, windowed: only the rows in view of the page's scroll area (and a
// few on either side) are in the document, so a history of 100 000 events scrolls and filters as
// lightly as one of fifteen. Spacing above and below keeps the scroll height of the whole list.
// The focused row and its neighbours always stay rendered, so Tab and Shift+Tab walk the rows
// one by one and the dialog gives focus back to the row it was opened from; every row tells
// assistive technology its place in the whole list.
import { useCallback, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import type { SecurityEvent } from '../frame/types';
import { EventList, EventRow } from './EventRow';
import { securityMessage } from './practice';

/** Rows rendered beyond each edge of the visible part. */
const OVERSCAN = 8;
/** The space between rows (as .event-list's gap). */
const GAP = 6;
/** Row heights before the first measure: with and without the security message line. */
const FIRST_GUESS = { plain: 60, message: 78 };
/** View height assumed when the scroll area has no layout (before the first frame). */
const FALLBACK_VIEW = 900;

interface Props {
  events: readonly SecurityEvent[];
  onSelect(id: string): void;
}

function scrollParent(node: HTMLElement | null): HTMLElement | null {
  for (let el = node?.parentElement ?? null; el; el = el.parentElement) {
    const { overflowY } = getComputedStyle(el);
    if (overflowY === 'auto' || overflowY === 'scroll') return el;
  }
  return null;
}

/** The first index whose row ends below `y`, by binary search over the row tops. */
function rowAt(tops: Float64Array, y: number): number {
  let low = 0;
  let high = tops.length - 2;
  while (low < high) {
    const mid = (low + high + 1) >> 1;
    if (tops[mid] <= y) low = mid;
    else high = mid - 1;
  }
  return Math.max(0, low);
}

export function WindowedEventList({ events, onSelect }: Props) {
  const listRef = useRef<HTMLUListElement>(null);
  const [heights, setHeights] = useState(FIRST_GUESS);
  const [view, setView] = useState({ top: 0, height: FALLBACK_VIEW });
  const [focusedId, setFocusedId] = useState<string | null>(null);

  const hasMessage = useMemo(() => events.map((e) => securityMessage(e) !== null), [events]);
  // tops[i] is where row i starts; tops[n] is the height of the whole list.
  const tops = useMemo(() => {
    const out = new Float64Array(events.length + 1);
    for (let i = 0; i < events.length; i++)
      out[i + 1] = out[i] + (hasMessage[i] ? heights.message : heights.plain) + GAP;
    return out;
  }, [events.length, hasMessage, heights]);

  const measureView = useCallback(() => {
    const list = listRef.current;
    if (!list) return;
    const scroller = scrollParent(list);
    const viewHeight = scroller?.clientHeight || window.innerHeight || FALLBACK_VIEW;
    const viewTop = scroller ? scroller.getBoundingClientRect().top : 0;
    const top = viewTop - list.getBoundingClientRect().top;
    setView((v) => (v.top === top && v.height === viewHeight ? v : { top, height: viewHeight }));
  }, []);

  useLayoutEffect(() => {
    measureView();
    const scroller = scrollParent(listRef.current);
    const target: HTMLElement | Window = scroller ?? window;
    let frame = 0;
    const onScroll = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        measureView();
      });
    };
    target.addEventListener('scroll', onScroll, { passive: true });
    window.addEventListener('resize', onScroll);
    return () => {
      if (frame) cancelAnimationFrame(frame);
      target.removeEventListener('scroll', onScroll);
      window.removeEventListener('resize', onScroll);
    };
  }, [measureView]);

  const n = events.length;
  let first = Math.max(0, rowAt(tops, view.top) - OVERSCAN);
  let last = Math.min(n - 1, rowAt(tops, view.top + view.height) + OVERSCAN);
  // Keep the focused row and its neighbours in the document wherever the view is.
  const focusedIndex = focusedId === null ? -1 : events.findIndex((e) => e.id === focusedId);
  const extra: number[] = [];
  if (focusedIndex >= 0) {
    const from = Math.max(0, focusedIndex - 1);
    const to = Math.min(n - 1, focusedIndex + 1);
    if (from >= first - 1 && to <= last + 1) {
      first = Math.min(first, from);
      last = Math.max(last, to);
    } else {
      for (let i = from; i <= to; i++) extra.push(i);
    }
  }
  const indexes: number[] = [];
  const before = extra.filter((i) => i < first);
  const after = extra.filter((i) => i > last);
  indexes.push(...before);
  for (let i = first; i <= last; i++) indexes.push(i);
  indexes.push(...after);

  // Measure the rendered rows once their heights are known, and correct the guesses. It runs after
  // every render on purpose (the rows in view change with scrolling); it sets state only when a
  // height moved by more than half a pixel, so it settles after one correction.
  // eslint-disable-next-line react-hooks/exhaustive-deps -- measures whatever this render drew
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list) return;
    let plain = 0;
    let message = 0;
    for (const item of Array.from(list.children) as HTMLElement[]) {
      const index = Number(item.dataset.index);
      const h = item.getBoundingClientRect().height;
      if (!Number.isFinite(index) || h <= 0) continue;
      if (hasMessage[index]) message = Math.max(message, h);
      else plain = Math.max(plain, h);
    }
    if ((plain && Math.abs(plain - heights.plain) > 0.5) || (message && Math.abs(message - heights.message) > 0.5)) {
      setHeights((h) => ({ plain: plain || h.plain, message: message || h.message }));
    }
  });

  if (n === 0) return <EventList events={events} onSelect={onSelect} />;

  // Rows are placed by spacing: the rendered rows stand where the whole list would have them.
  const rows: ReactNode[] = [];
  let cursor = 0;
  for (const i of indexes) {
    const gap = tops[i] - cursor;
    rows.push(
      <EventRow
        key={events[i].id}
        event={events[i]}
        onSelect={onSelect}
        index={i}
        setSize={n}
        style={gap > 0 ? { marginTop: gap } : undefined}
      />,
    );
    cursor = tops[i + 1] - GAP;
  }

  return (
    <ul
      ref={listRef}
      className="event-list windowed"
      // flow-root: the first row's spacing stays inside the list
      style={{ display: 'flow-root', paddingBottom: Math.max(0, tops[n] - GAP - cursor) }}
      onFocus={(e) => {
        const id = (e.target as HTMLElement).closest('[data-event-id]')?.getAttribute('data-event-id');
        if (id) setFocusedId(id);
      }}
    >
      {rows}
    </ul>
  );
}
