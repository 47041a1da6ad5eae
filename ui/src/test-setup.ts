// Unit-test setup: unmount rendered trees and remove any fake bridge between tests.
import { cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';

afterEach(() => {
  if (typeof window === 'undefined') return; // suites that run in node's environment
  cleanup();
  delete (window as { webkit?: unknown }).webkit;
});
