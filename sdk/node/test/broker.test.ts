// The SDK against the real broker, run by the C++ harness: a grant used once, a denial, a read the
// policy permits outright, refused tokens and inputs, and requests that lapse while waiting.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { exchange } from '../src/http.js';
import { KorvaneClient, type PermissionAction, type PermissionRequest, type PermissionResult } from '../src/index.js';
import { BrokerHarness } from './harness.js';

// .env files are credentials: the broker asks the user before anyone reads one.
const SECRET_READ: PermissionAction = { kind: 'read_file', resource: '/home/demo/project/.env', fileCount: 1 };
const PLAIN_READ: PermissionAction = { kind: 'read_file', resource: '/home/demo/project/README.md', fileCount: 1 };

describe('SDK against the real broker', () => {
  let harness: BrokerHarness;
  const client = () =>
    new KorvaneClient({ endpoint: harness.endpoint, token: harness.token, env: {}, pollIntervalMs: 50 });

  before(async () => {
    harness = await BrokerHarness.start();
  });
  after(async () => {
    await harness?.close();
  });

  /** Starts a request that needs the user, and hands over its broker id once it is pending. */
  function askUser(action: PermissionAction, options: Parameters<KorvaneClient['request']>[1] = {}) {
    let announce: (request: PermissionRequest) => void = () => undefined;
    const announced = new Promise<PermissionRequest>((r) => (announce = r));
    const result = client().request(action, { ...options, onPending: (request) => announce(request) });
    // A request that ends without ever waiting fails the test instead of hanging it.
    const pending = Promise.race([
      announced,
      result.then((r) => Promise.reject(new Error(`the request never waited: ${JSON.stringify(r)}`))),
    ]);
    return { pending, result };
  }

  test('ALLOW_ONCE turns a pending request into a permission that is consumed exactly once', async () => {
    const { pending, result } = askUser(SECRET_READ);
    const request = await pending;
    assert.equal(request.state, 'pending');
    assert.deepEqual(await harness.pending(), [request.id]);
    assert.equal(await harness.decide(request.id, 'ALLOW_ONCE'), 'ok');

    const outcome = await result;
    assert.equal(outcome.status, 'permitted');
    if (outcome.status !== 'permitted') return;
    assert.equal(outcome.request.id, request.id);
    assert.equal(outcome.request.state, 'consumed');
    assert.equal(outcome.request.choice, 'ALLOW_ONCE');
    assert.equal(outcome.request.clientId, harness.clientId);

    const again = await exchange({
      endpoint: harness.endpoint,
      token: harness.token,
      method: 'POST',
      path: `/v1/requests/${request.id}/consume`,
      timeoutMs: 5000,
    });
    assert.equal(again.status, 409);
    assert.deepEqual(JSON.parse(again.body), {
      error: 'Permission is not ready, has expired, or has already been consumed.',
    });
  });

  test('BLOCK resolves to denied with the broker reason', async () => {
    const { pending, result } = askUser(SECRET_READ);
    assert.equal(await harness.decide((await pending).id, 'BLOCK'), 'ok');
    const outcome = await result;
    assert.equal(outcome.status, 'denied');
    if (outcome.status === 'denied') assert.equal(outcome.reason, 'User denied this permission request.');
  });

  test('a read the policy allows is permitted without asking the user', async () => {
    let asked = false;
    const outcome = await client().request(PLAIN_READ, { onPending: () => (asked = true) });
    assert.equal(outcome.status, 'permitted');
    assert.equal(asked, false);
    if (outcome.status === 'permitted') {
      assert.equal(outcome.request.choice, null);
      assert.equal(outcome.request.reason, 'Action permitted by current policy.');
      assert.deepEqual(outcome.request.attempt, {
        agent: harness.name,
        kind: 'read_file',
        resource: '/home/demo/project/README.md',
        fileCount: 1,
        suspicious: false,
        knownExecutable: false,
      });
    }
    assert.deepEqual(await harness.pending(), []);
  });

  test('a wrong token is refused with the service sentence', async () => {
    const wrong = harness.token.replace(/^./, (c) => (c === '0' ? '1' : '0'));
    const outcome = await new KorvaneClient({ endpoint: harness.endpoint, token: wrong, env: {} }).request(PLAIN_READ);
    assert.deepEqual(outcome, { status: 'error', message: 'Invalid or revoked integration token.' });
  });

  test('refused inputs come back with the validation sentence and nothing waits', async () => {
    const cases: Array<[PermissionAction, string | RegExp]> = [
      [
        { kind: 'read_file', resource: 'project/README.md', fileCount: 1 },
        'File resources require an absolute macOS path or Windows drive path without dot segments, repeated separators, wildcards, short-name aliases, or alternate streams.',
      ],
      [
        { kind: 'read_file', resource: '/home/demo/a.txt', fileCount: 0 },
        'File actions must declare at least one file.',
      ],
      [
        { kind: 'delete_files', resource: '/home/demo/tmp', fileCount: 1_000_001 },
        'Invalid resource or fileCount. Send metadata only, never secrets or prompts.',
      ],
      [
        { kind: 'shell', resource: 'rm -rf /home/demo' },
        "Shell resource must be the literal 'command'; do not send raw commands.",
      ],
      [
        { kind: 'outbound_transfer', resource: 'https://upload.example/x' },
        "Transfer resource must be 'outbound'; do not send payloads or credential-bearing URLs.",
      ],
      // Not an action kind at all: the broker's JSON reader refuses it in plain text.
      [
        { kind: 'format_disk' as PermissionAction['kind'], resource: '/' },
        /^Failed to deserialize the JSON body into the target type/,
      ],
    ];
    for (const [action, expected] of cases) {
      const outcome = await client().request(action);
      assert.equal(outcome.status, 'error', action.resource);
      if (outcome.status !== 'error') continue;
      if (typeof expected === 'string') assert.equal(outcome.message, expected);
      else assert.match(outcome.message, expected);
    }
    assert.deepEqual(await harness.pending(), []);
  });

  test('saving settings while a request waits expires it', async () => {
    const { pending, result } = askUser(SECRET_READ);
    await pending;
    const settings = {
      protectedFolders: [],
      trustedApplications: [],
      blockedApplications: [],
      protectionLevel: 'balanced',
    };
    assert.equal(await harness.command(`settings ${JSON.stringify(settings)}`), 'ok');
    const outcome = await result;
    assert.equal(outcome.status, 'expired');
  });

  test('giving up locally resolves to expired and never consumes', async () => {
    const { pending, result } = askUser(SECRET_READ, { timeoutMs: 300 });
    const request = await pending;
    assert.equal((await result).status, 'expired');
    // The request is still waiting on the broker; an approval now grants nothing to this caller.
    assert.equal(await harness.decide(request.id, 'BLOCK'), 'ok');
  });

  test('switching the service off while a request waits ends the wait with an error', async () => {
    const { pending, result } = askUser(SECRET_READ, { retries: 1, retryDelayMs: 20 });
    await pending;
    assert.equal(await harness.stopBroker(), 'ok');
    const outcome: PermissionResult = await result;
    assert.equal(outcome.status, 'error');
    if (outcome.status === 'error') assert.match(outcome.message, /^Cannot reach the Korvane broker at /);
    await harness.startBroker();
    assert.equal((await client().request(PLAIN_READ)).status, 'permitted');
  });
});
