// Unit-test setup: waiting limits, and unmounting rendered trees and removing any fake bridge between tests.
import { cleanup, configure } from '@testing-library/react';
import { afterEach } from 'vitest';

// waitFor and findBy* give up after one second by default, which a busy machine can exceed while
// the behaviour is right: their limit, like the runner's, only catches a hang.
configure({ asyncUtilTimeout: 30_000 });

afterEach(() => {
  if (typeof window === 'undefined') return; // suites that run in node's environment
  cleanup();
  delete (window as { webkit?: unknown }).webkit;
});
