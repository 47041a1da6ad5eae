// Writes digest_vectors.json: permission requests and their action digests computed here, in
// JavaScript (JSON.stringify + SHA-256), so the C++ core and the interface check against an
// independent implementation. Run: node protocol/make_digest_vectors.mjs > protocol/digest_vectors.json
import { createHash } from 'node:crypto';

const base = {
  id: 'b3c1a4e2-7d5f-4c1a-9e0b-2f6d8a1c3e57',
  clientId: '0f9e8d7c-6b5a-4948-8372-615049382716',
  requestId: '5e4d3c2b-1a09-4f8e-8d7c-6b5a49382716',
  createdAt: '2026-12-16T14:00:00.000+00:00',
  expiresAt: 1797429720000,
  state: 'pending',
  attempt: {
    agent: 'Build agent',
    kind: 'read_file',
    resource: '/home/demo/.env',
    fileCount: 1,
    suspicious: false,
    knownExecutable: false,
  },
  assessment: { risk: 'DANGEROUS', score: 95, explanation: 'Reads a credential file.' },
  reason: 'Waiting for user approval. No permission has been granted.',
  choice: null,
};

const variant = (name, edit) => {
  const request = structuredClone(base);
  edit(request);
  return { name, request };
};

const cases = [
  variant('plain ASCII', () => {}),
  variant('non-ASCII text', (r) => {
    r.attempt.agent = 'Agent é 日本 😀';
    r.attempt.resource = '/home/zoë/Документы/файл.txt';
  }),
  variant('control characters', (r) => {
    r.attempt.resource = 'a\u0000b\u0001c\u0008d\u0009e\u000af\u000cg\u000dh\u001fi\u007fj';
    r.assessment.explanation = 'line one\nline two\ttab';
  }),
  variant('slash, quotes and backslash', (r) => {
    r.attempt.resource = 'C:\\Users\\demo\\"quoted"\\</script>/x';
    r.assessment.explanation = 'it\'s "dangerous" / risky';
  }),
  variant('line and paragraph separators', (r) => {
    r.attempt.resource = 'a\u2028b\u2029c';
  }),
  variant('large integers and flags', (r) => {
    r.expiresAt = 9007199254740991;
    r.attempt.fileCount = 1000000;
    r.attempt.kind = 'delete_files';
    r.attempt.suspicious = true;
    r.attempt.knownExecutable = true;
    r.assessment.risk = 'CRITICAL';
    r.assessment.score = 100;
  }),
  variant('state, reason, choice and createdAt do not count', (r) => {
    r.state = 'ready';
    r.reason = 'Approved.';
    r.choice = 'ALLOW_ONCE';
    r.createdAt = '2030-01-01T00:00:00+00:00';
  }),
  variant('empty texts and zero score', (r) => {
    r.attempt.agent = '';
    r.assessment.explanation = '';
    r.assessment.score = 0;
    r.assessment.risk = 'SAFE';
    r.attempt.fileCount = 0;
  }),
];

const vectors = cases.map(({ name, request: r }) => {
  const text = JSON.stringify([
    r.id,
    r.clientId,
    r.requestId,
    r.expiresAt,
    r.attempt.agent,
    r.attempt.kind,
    r.attempt.resource,
    r.attempt.fileCount,
    r.attempt.suspicious,
    r.attempt.knownExecutable,
    r.assessment.risk,
    r.assessment.score,
    r.assessment.explanation,
  ]);
  return { name, request: r, text, digest: createHash('sha256').update(text, 'utf8').digest('hex') };
});
process.stdout.write(JSON.stringify({ vectors }, null, 2) + '\n');
