// Unit-test setup: unmount rendered trees between tests (suites in node's environment have none).
import { cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';

afterEach(() => {
  if (typeof window !== 'undefined') cleanup();
});
