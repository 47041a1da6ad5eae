// Build and unit-test configuration for the Korvane interface. The output in dist/ is embedded
// into the desktop executable and served under a strict content security policy (no inline script).
import { defineConfig } from 'vitest/config';

export default defineConfig({
  base: './',
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // The polyfill would be injected as module code; the webview supports modulepreload natively.
    modulePreload: { polyfill: false },
    // Keep every asset a separate file so nothing depends on data: URLs beyond what img-src allows.
    assetsInlineLimit: 0,
    sourcemap: false,
  },
  test: {
    environment: 'jsdom',
    globals: true,
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    setupFiles: ['src/test-setup.ts'],
    restoreMocks: true,
    // A test passes or fails on behaviour: these limits only catch a hang, never a slow machine.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
