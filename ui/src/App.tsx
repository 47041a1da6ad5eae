// The main window frame: sidebar, top bar, page header, banners, the current page and the footer.
// Holds the core snapshot and runs every core command through one guarded core action.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Play } from 'lucide-react';
import { Sidebar } from './frame/Sidebar';
import { TopBar } from './frame/TopBar';
import { WelcomeBanner } from './frame/WelcomeBanner';
import { CoreEmptyState, ErrorBanner, Footer, NoticeLine, SimulationBanner } from './frame/Banners';
import { PRACTICE_PAGES, SIMULATION_PAGES, pageInfo, type PageId } from './frame/pages';
import { useCore } from './frame/useCore';
import { NOTICES, decideEvent, getSnapshot, runSimulation } from './frame/bridge';
import { firstSnapshot } from './frame/earlyReads';
import type { Choice } from './frame/types';
import { Home } from './pages/Home';
import { AiPermissions } from './pages/AiPermissions';
import { LiveActivity } from './pages/LiveActivity';
import { PracticeLab } from './pages/PracticeLab';
import { PracticeHistory } from './pages/PracticeHistory';
import { Settings } from './pages/Settings';
import { EventDialog } from './pages/EventDialog';
import { YourPhone } from './phone/YourPhone';
import { WaitingBanner } from './frame/WaitingBanner';
import { CloseDialog } from './frame/CloseDialog';
import { focusRequestCard, useShowRequest, useWaiting } from './frame/waiting';

export function App() {
  const core = useCore();
  const [page, setPage] = useState<PageId>('home');
  const [selectedEventId, setSelectedEventId] = useState<string | null>(null);
  const started = useRef(false);

  useEffect(() => {
    // Fetch the snapshot once per window (the ref keeps React's development double-run out); the
    // entry point has usually asked for it already.
    if (started.current) return;
    started.current = true;
    void core.run(firstSnapshot);
  }, [core]);

  const { dismissNotice } = core;
  const navigate = useCallback(
    (next: PageId) => {
      // A success message belongs to the page that made it.
      dismissNotice();
      setSelectedEventId(null);
      setPage(next);
    },
    [dismissNotice],
  );

  const waiting = useWaiting();
  // A clicked notification or "Review N requests": AI permissions, on the request's card.
  const review = useCallback(
    (id: string | null) => {
      navigate('ai-permissions');
      focusRequestCard(id);
    },
    [navigate],
  );
  useShowRequest(review);

  const info = pageInfo(page);
  const practice = PRACTICE_PAGES.includes(page);
  const snapshot = core.snapshot;
  const selectedEvent = selectedEventId ? snapshot?.events.find((e) => e.id === selectedEventId) : undefined;

  const simulate = () => void core.run(runSimulation, NOTICES.run_simulation);
  const retry = () => void core.run(getSnapshot);
  const decide = (id: string, choice: Choice) => void core.run(() => decideEvent(id, choice), NOTICES.decide_event);

  let content: React.ReactNode = null;
  if (practice && !snapshot) {
    content = <CoreEmptyState busy={core.busy} />;
  } else if (page === 'home') {
    content = <Home core={core} navigate={navigate} />;
  } else if (page === 'ai-permissions') {
    content = <AiPermissions core={core} navigate={navigate} />;
  } else if (page === 'live-activity') {
    content = <LiveActivity core={core} navigate={navigate} />;
  } else if (page === 'settings') {
    content = <Settings core={core} navigate={navigate} />;
  } else if (page === 'practice-lab') {
    content = <PracticeLab core={core} navigate={navigate} onSelectEvent={setSelectedEventId} />;
  } else if (page === 'practice-history') {
    content = <PracticeHistory core={core} navigate={navigate} onSelectEvent={setSelectedEventId} />;
  }

  return (
    <div className="app">
      <Sidebar current={page} onNavigate={navigate} waiting={waiting.waiting} />
      <div className="main-column">
        <TopBar label={info.label} />
        <main className="content" data-page={page}>
          {page === 'home' && <WelcomeBanner />}
          <div className="page-header">
            <div className="page-header-text">
              <div className="eyebrow">AI AGENT SECURITY</div>
              <h1 data-testid="page-title">{info.title}</h1>
              <p className="subtitle">{info.subtitle}</p>
            </div>
            {practice && (
              <button
                type="button"
                className="btn btn-primary"
                data-testid="run-simulation"
                disabled={core.busy || !snapshot}
                onClick={simulate}
              >
                <Play size={16} aria-hidden="true" />
                {core.busy ? 'Working…' : 'Run simulation'}
              </button>
            )}
          </div>
          {waiting.waiting > 0 && <WaitingBanner waiting={waiting.waiting} onReview={() => review(waiting.first)} />}
          {SIMULATION_PAGES.includes(page) && <SimulationBanner />}
          {core.error && (
            // On Settings an error is a refused edit: fetching the snapshot again would not help.
            <ErrorBanner
              message={core.error}
              busy={core.busy}
              onRetry={page === 'settings' && snapshot ? undefined : retry}
            />
          )}
          {core.notice && <NoticeLine message={core.notice} />}
          <div hidden={page !== 'your-phone'} className="phone-slot">
            <YourPhone hidden={page !== 'your-phone'} />
          </div>
          {content}
        </main>
        <Footer />
      </div>
      <CloseDialog />
      {selectedEvent && (
        <EventDialog
          event={selectedEvent}
          busy={core.busy}
          error={core.error}
          onClose={() => setSelectedEventId(null)}
          onDecide={(choice) => decide(selectedEvent.id, choice)}
        />
      )}
    </div>
  );
}
