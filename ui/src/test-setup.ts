// Unit-test setup: unmount rendered trees and remove any fake bridge between tests.
import { cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';

afterEach(() => {
  cleanup();
  delete (window as { webkit?: unknown }).webkit;
});
