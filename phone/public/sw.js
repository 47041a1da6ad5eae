// Service worker of the phone app: keeps the app shell (page, script, styles, icons) so the app
// opens without the network. Only files inside the app's own scope are ever cached; relay calls
// (outside the scope) and anything not fetched with GET pass straight through, never stored.
const SHELL = 'korvane-phone-shell-v1';
const PRECACHE = ['./', './manifest.webmanifest', './icons/icon-192.png', './icons/icon-512.png'];

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(SHELL).then((cache) => cache.addAll(PRECACHE)));
  self.skipWaiting();
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches
      .keys()
      .then((keys) => Promise.all(keys.filter((key) => key !== SHELL).map((key) => caches.delete(key))))
      .then(() => self.clients.claim()),
  );
});

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET') return;
  const url = new URL(request.url);
  const scope = new URL(self.registration.scope);
  if (url.origin !== scope.origin || !url.pathname.startsWith(scope.pathname)) return;
  // Network first so an updated app arrives at once; the cached shell answers only offline.
  event.respondWith(
    fetch(request)
      .then((response) => {
        if (response.ok && response.type === 'basic') {
          const copy = response.clone();
          event.waitUntil(caches.open(SHELL).then((cache) => cache.put(request, copy)));
        }
        return response;
      })
      .catch(async () => {
        const cached = await caches.match(request);
        if (cached) return cached;
        if (request.mode === 'navigate') return (await caches.match('./')) ?? Response.error();
        return Response.error();
      }),
  );
});

// Web Push from the relay: whatever a message holds, the phone shows one fixed text and never a
// request's details (the relay never has them). One tag, so a newer alert replaces an older one.
const ALERT_TEXT = 'A permission request is waiting for your decision.';
const ALERT_TAG = 'korvane-request';

self.addEventListener('push', (event) => {
  event.waitUntil(
    self.registration.showNotification('KORVANE', {
      body: ALERT_TEXT,
      tag: ALERT_TAG,
      renotify: true,
      icon: new URL('./icons/icon-192.png', self.registration.scope).href,
      data: {},
    }),
  );
});

// A tap opens the app, or brings an open one to the front and has it fetch at once.
self.addEventListener('notificationclick', (event) => {
  event.notification.close();
  const app = self.registration.scope;
  event.waitUntil(
    self.clients.matchAll({ type: 'window', includeUncontrolled: true }).then(async (windows) => {
      const open = windows.find((client) => client.url.startsWith(app));
      if (open) {
        open.postMessage({ type: 'korvane-alert' });
        return open.focus();
      }
      return self.clients.openWindow(app);
    }),
  );
});
