// Practice history: every simulated event with search, risk and outcome filters.
import { useMemo, useState } from 'react';
import { Search, SearchX } from 'lucide-react';
import { RISKS, type Outcome, type Risk } from '../frame/types';
import type { PracticePageProps } from './PracticeLab';
import { NO_FILTER, searchTexts, matchesFilter, type HistoryFilter } from './practice';
import { WindowedEventList } from './WindowedEventList';

export function PracticeHistory({ core, onSelectEvent }: PracticePageProps) {
  const [filter, setFilter] = useState<HistoryFilter>(NO_FILTER);
  const events = core.snapshot?.events;
  // The search text of every event, lower-cased once per snapshot rather than per keystroke, and
  // only once the user searches: a long history's new snapshot is shown without it.
  const searching = filter.search !== '';
  const texts = useMemo(() => (events && searching ? searchTexts(events) : []), [events, searching]);
  const matching = useMemo(() => {
    if (!events) return [];
    if (filter.search === NO_FILTER.search && filter.risk === NO_FILTER.risk && filter.outcome === NO_FILTER.outcome)
      return events;
    return events.filter((e, i) => matchesFilter(e, filter, searching ? texts[i] : ''));
  }, [events, texts, searching, filter]);
  if (!events) return null;
  const update = (change: Partial<HistoryFilter>) => setFilter((f) => ({ ...f, ...change }));

  return (
    <section className="panel history">
      <div className="toolbar">
        <label className="search-field">
          <Search size={16} aria-hidden="true" />
          <input
            type="search"
            aria-label="Search activity"
            placeholder="Search agents, actions, or resources…"
            value={filter.search}
            onChange={(e) => update({ search: e.target.value })}
          />
        </label>
        <select
          aria-label="Filter risk"
          value={filter.risk}
          onChange={(e) => update({ risk: e.target.value as 'ALL' | Risk })}
        >
          <option value="ALL">All risk levels</option>
          {RISKS.map((risk) => (
            <option key={risk} value={risk}>
              {risk}
            </option>
          ))}
        </select>
        <select
          aria-label="Filter outcome"
          value={filter.outcome}
          onChange={(e) => update({ outcome: e.target.value as 'ALL' | Outcome })}
        >
          <option value="ALL">All outcomes</option>
          <option value="ALLOWED">Allowed</option>
          <option value="BLOCKED">Blocked</option>
        </select>
      </div>
      <div className="caption">
        <span data-testid="history-count">
          {matching.length} of {events.length} events
        </span>
        <span className="muted">Newest first · Select an event for details and decisions</span>
      </div>
      {events.length > 0 && matching.length === 0 ? (
        <div className="list-empty">
          <SearchX size={28} aria-hidden="true" />
          <strong>No matching events</strong>
          <span>Try a different search or filter.</span>
          <button type="button" className="btn btn-secondary" onClick={() => setFilter(NO_FILTER)}>
            Clear filters
          </button>
        </div>
      ) : (
        <WindowedEventList events={matching} onSelect={onSelectEvent} />
      )}
    </section>
  );
}
