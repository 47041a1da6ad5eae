// @vitest-environment node
// The phone computes the same verification code as the desktop: the shared known answer.
import { describe, it } from 'vitest';
import { expectVerificationVectors } from '@shared/verificationVectors';

describe('verification code', () => {
  it('matches the shared known answer', async () => {
    await expectVerificationVectors();
  });
});
