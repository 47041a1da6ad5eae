// Entry of the phone app: renders the screen, registers the service worker that keeps the app
// shell, and turns the page's lifecycle into the "korvane-lifecycle" events the panel listens to.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { phoneRelayHost } from './phoneHost';
import './styles.css';

function lifecycle(detail: 'paused' | 'resumed') {
  window.dispatchEvent(new CustomEvent('korvane-lifecycle', { detail }));
}
document.addEventListener('freeze', () => lifecycle('paused'));
document.addEventListener('resume', () => lifecycle('resumed'));
window.addEventListener('pagehide', () => lifecycle('paused'));
window.addEventListener('pageshow', (event) => {
  if (event.persisted) lifecycle('resumed');
});

// A tapped alert brings this page to the front: fetch at once rather than at the next tick.
if ('serviceWorker' in navigator) {
  navigator.serviceWorker.addEventListener('message', (event: MessageEvent<{ type?: string }>) => {
    if (event.data?.type === 'korvane-alert') lifecycle('resumed');
  });
}

if ('serviceWorker' in navigator && window.isSecureContext) {
  void navigator.serviceWorker.register(`${import.meta.env.BASE_URL}sw.js`, { scope: import.meta.env.BASE_URL }).catch(
    () => undefined, // the app works without it; it only opens faster and offline
  );
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App host={phoneRelayHost()} />
  </StrictMode>,
);
