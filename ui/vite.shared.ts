// Build and unit-test settings shared by the desktop interface and the phone web app (which
// compiles the interface's pairing code in): plain values, so either configuration can spread them.

// Served under a strict content security policy (no inline script).
export const sharedBuild = {
  outDir: 'dist',
  emptyOutDir: true,
  target: 'es2022',
  // The polyfill would be injected as module code; the browsers we serve support modulepreload.
  modulePreload: { polyfill: false },
  // Keep every asset a separate file so nothing depends on data: URLs beyond what img-src allows.
  assetsInlineLimit: 0,
  sourcemap: false,
};

export const sharedTest = {
  environment: 'jsdom',
  globals: true,
  include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
  setupFiles: ['src/test-setup.ts'],
  restoreMocks: true,
  // A test passes or fails on behaviour: these limits only catch a hang, never a slow machine.
  testTimeout: 60_000,
  hookTimeout: 60_000,
};
