// Build and unit-test configuration for the phone web app. It is served by korvane-relay under
// /phone/ on the relay's own origin, so the relay calls are same-origin. The phone protocol
// and panel are the desktop interface's own (ui/src/phone), compiled in with this app's packages.
import { defineConfig } from 'vitest/config';

import { sharedBuild, sharedTest } from '../ui/vite.shared';

const fileURLToPath = (url: URL) => decodeURIComponent(url.pathname);

const shared = fileURLToPath(new URL('../ui/src/phone', import.meta.url));
const protocol = fileURLToPath(new URL('../protocol', import.meta.url));

export default defineConfig({
  base: '/phone/',
  esbuild: { jsx: 'automatic' },
  resolve: {
    alias: { '@shared': shared },
    // One copy of each package for this app's code and the shared files under ui/.
    dedupe: ['react', 'react-dom', 'jose'],
  },
  server: { fs: { allow: ['.', shared, fileURLToPath(new URL('../ui/src/frame', import.meta.url)), protocol] } },
  build: { ...sharedBuild },
  test: { ...sharedTest },
});
