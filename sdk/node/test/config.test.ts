// Where endpoint and token come from, and which endpoints and tokens are refused before any call.

import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { inspect } from 'node:util';
import { after, describe, test } from 'node:test';
import { KorvaneClient, resolveConfig } from '../src/index.js';

const TOKEN_A = 'a'.repeat(64);
const TOKEN_B = 'b'.repeat(64);
const TOKEN_C = '0123456789abcdef'.repeat(4);

const home = mkdtempSync(join(tmpdir(), 'korvane-config-'));
after(() => rmSync(home, { recursive: true, force: true }));

function writeConfig(dir: string, content: string): string {
  mkdirSync(join(dir, 'korvane'), { recursive: true });
  const path = join(dir, 'korvane', 'agent.json');
  writeFileSync(path, content, { mode: 0o600 });
  return path;
}

describe('resolveConfig', () => {
  const xdg = join(home, 'xdg');
  writeConfig(xdg, JSON.stringify({ endpoint: 'http://127.0.0.1:4003/', token: TOKEN_C }));

  test('each value comes from options, then the environment, then the config file', () => {
    const env = { XDG_CONFIG_HOME: xdg, KORVANE_ENDPOINT: 'http://127.0.0.1:4002', KORVANE_TOKEN: TOKEN_B };
    const cases: Array<[string, Parameters<typeof resolveConfig>[0], string, string]> = [
      ['options win', { endpoint: 'http://127.0.0.1:4001', token: TOKEN_A, env }, 'http://127.0.0.1:4001', TOKEN_A],
      ['environment next', { env }, 'http://127.0.0.1:4002', TOKEN_B],
      ['file last, trailing slash dropped', { env: { XDG_CONFIG_HOME: xdg } }, 'http://127.0.0.1:4003', TOKEN_C],
      ['mixed sources', { env: { XDG_CONFIG_HOME: xdg, KORVANE_TOKEN: TOKEN_B } }, 'http://127.0.0.1:4003', TOKEN_B],
      [
        'blank environment values are ignored',
        { env: { XDG_CONFIG_HOME: xdg, KORVANE_ENDPOINT: ' ' } },
        'http://127.0.0.1:4003',
        TOKEN_C,
      ],
      [
        'token copied with a line break',
        { endpoint: 'http://127.0.0.1:4001', token: `${TOKEN_A}\n`, env: {} },
        'http://127.0.0.1:4001',
        TOKEN_A,
      ],
    ];
    for (const [name, options, endpoint, token] of cases) {
      const got = resolveConfig(options);
      assert.deepEqual(got, { ok: true, config: { endpoint, token } }, name);
    }
  });

  test("the app's endpoint file gives the endpoint when the environment names none", () => {
    const dir = join(home, 'live');
    writeConfig(dir, JSON.stringify({ endpoint: 'http://127.0.0.1:4003', token: TOKEN_C }));
    const live = join(dir, 'korvane', 'endpoint.json');
    writeFileSync(live, JSON.stringify({ endpoint: 'http://127.0.0.1:4020', pid: process.pid }), { mode: 0o600 });
    const env = { XDG_CONFIG_HOME: dir };
    assert.deepEqual(resolveConfig({ env }), {
      ok: true,
      config: { endpoint: 'http://127.0.0.1:4020', token: TOKEN_C },
    });
    // The environment and an explicitly named file still win.
    assert.deepEqual(resolveConfig({ env: { ...env, KORVANE_ENDPOINT: 'http://127.0.0.1:4002' } }), {
      ok: true,
      config: { endpoint: 'http://127.0.0.1:4002', token: TOKEN_C },
    });
    const named = resolveConfig({ env, configPath: join(dir, 'korvane', 'agent.json') });
    assert.deepEqual(named, { ok: true, config: { endpoint: 'http://127.0.0.1:4003', token: TOKEN_C } });
    // A service switched off, a file others may write, or a foreign endpoint is not followed.
    const cases: Array<[string, number]> = [
      [JSON.stringify({ endpoint: null, pid: process.pid }), 0o600],
      [JSON.stringify({ endpoint: 'http://127.0.0.1:4020', pid: process.pid }), 0o622],
      [JSON.stringify({ endpoint: 'http://evil.example:80', pid: process.pid }), 0o600],
      ['not json', 0o600],
    ];
    for (const [text, mode] of cases) {
      writeFileSync(live, text);
      chmodSync(live, mode);
      assert.deepEqual(
        resolveConfig({ env }),
        { ok: true, config: { endpoint: 'http://127.0.0.1:4003', token: TOKEN_C } },
        text,
      );
    }
  });

  test('an explicit config path is read and its faults are reported', () => {
    const dir = join(home, 'explicit');
    const good = writeConfig(dir, JSON.stringify({ endpoint: 'http://127.0.0.1:4010', token: TOKEN_A }));
    assert.deepEqual(resolveConfig({ configPath: good, env: {} }), {
      ok: true,
      config: { endpoint: 'http://127.0.0.1:4010', token: TOKEN_A },
    });
    const valid = JSON.stringify({ endpoint: 'http://127.0.0.1:4010', token: TOKEN_A });
    const shared = /is open to other users \(mode 06[0-7][0-7]\); make it private with: chmod 600 .*\.json$/;
    const cases: Array<[string, string | undefined, RegExp, number?]> = [
      ['missing file', undefined, /Cannot read the Korvane config file .*ENOENT/],
      ['not JSON', '{endpoint:', /is not valid JSON\.$/],
      ['an array', '[]', /must hold a JSON object/],
      ['a numeric token', JSON.stringify({ endpoint: 'http://127.0.0.1:1', token: 5 }), /must hold token as text\.$/],
      ['group-readable', valid, shared, 0o640],
      ['world-readable', valid, shared, 0o644],
      ['world-writable', valid, shared, 0o666],
    ];
    for (const [name, content, pattern, mode] of cases) {
      const path = join(dir, `${name.replace(/ /g, '-')}.json`);
      if (content !== undefined) writeFileSync(path, content, { mode: 0o600 });
      if (mode !== undefined) chmodSync(path, mode);
      const got = resolveConfig({ configPath: path, env: {} });
      assert.equal(got.ok, false, name);
      if (!got.ok) assert.match(got.message, pattern, name);
    }
  });

  test('nothing configured names the default file', () => {
    const got = resolveConfig({ env: { XDG_CONFIG_HOME: join(home, 'empty') } });
    assert.equal(got.ok, false);
    if (!got.ok) assert.match(got.message, /KORVANE_ENDPOINT and KORVANE_TOKEN .*empty\/korvane\/agent\.json\.$/);
  });

  test('only the loopback http endpoint is accepted, so the token never leaves the computer', () => {
    const refused = [
      'http://localhost:4000',
      'https://127.0.0.1:4000',
      'http://192.168.1.10:4000',
      'http://127.0.0.1',
      'http://127.0.0.1:4000/v1',
      'http://user:pw@127.0.0.1:4000',
      'http://127.0.0.1.evil.example:4000',
      '127.0.0.1:4000',
    ];
    for (const endpoint of refused) {
      const got = resolveConfig({ endpoint, token: TOKEN_A, env: {} });
      assert.deepEqual(
        got,
        {
          ok: false,
          message: 'The Korvane endpoint must be the http://127.0.0.1:PORT address shown in the Korvane window.',
        },
        endpoint,
      );
    }
  });

  test('malformed tokens are refused without echoing them', () => {
    for (const token of ['abc', 'g'.repeat(64), `${TOKEN_A}0`, `${TOKEN_A.slice(1)}\r`, `Bearer ${TOKEN_A}`]) {
      const got = resolveConfig({ endpoint: 'http://127.0.0.1:4000', token, env: {} });
      assert.equal(got.ok, false);
      if (!got.ok) {
        assert.match(got.message, /^The Korvane token must be/);
        assert.ok(!got.message.includes(token.trim()));
      }
    }
  });

  test('a client with a bad configuration resolves every request to that error', async () => {
    const client = new KorvaneClient({ endpoint: 'http://localhost:1', token: TOKEN_A, env: {} });
    assert.equal(client.endpoint, undefined);
    const result = await client.request({ kind: 'read_file', resource: '/tmp/a' });
    assert.deepEqual(result, { status: 'error', message: client.configError });
  });

  test('the token does not show when a client is logged or serialised', () => {
    const client = new KorvaneClient({ endpoint: 'http://127.0.0.1:4000', token: TOKEN_C, env: {} });
    assert.ok(!inspect(client, { depth: 5, showHidden: true }).includes(TOKEN_C));
    assert.ok(!JSON.stringify(client).includes(TOKEN_C));
  });
});
