// Build and unit-test configuration for the Korvane interface. The output in dist/ is embedded
// into the desktop executable and served under a strict content security policy (no inline script).
import { defineConfig } from 'vitest/config';

import { sharedBuild, sharedTest } from './vite.shared';

export default defineConfig({
  base: './',
  esbuild: { jsx: 'automatic' },
  build: { ...sharedBuild },
  test: { ...sharedTest },
});
