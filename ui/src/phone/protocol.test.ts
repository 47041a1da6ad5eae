// @vitest-environment node
// The phone's action digest against the vectors the desktop core is tested with: both sides must
// write byte-identical JSON for the same request, or no phone decision would ever be accepted.
import { describe, expect, it } from 'vitest';
import vectors from '../../../protocol/digest_vectors.json';
import type { PermissionRequest } from '../frame/liveTypes';
import { actionDigest } from './protocol';
import { expectVerificationVectors } from './verificationVectors';

describe('action digest', () => {
  it.each(vectors.vectors.map((v) => [v.name, v] as const))('matches the shared vector: %s', async (_name, v) => {
    expect(await actionDigest(v.request as unknown as PermissionRequest)).toBe(v.digest);
  });
});

describe('verification code', () => {
  it('matches the shared known answer', async () => {
    await expectVerificationVectors();
  });
});
