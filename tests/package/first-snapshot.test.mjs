// Starts the installed binary (KORVANE_BIN, from the package's throw-away root) under
// WebKitWebDriver and asks it for its first snapshot through the page's own bridge.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { invoke, removeDir, startKorvane } from '../e2e/harness.js';

test('the installed binary opens its window and answers get_snapshot', async () => {
  const app = await startKorvane();
  try {
    assert.equal(await app.driver.getTitle(), 'Korvane');
    const snapshot = await invoke(app.driver, 'get_snapshot');
    assert.deepEqual(snapshot.events, []);
    assert.equal(snapshot.settings.protectionLevel, 'balanced');
  } finally {
    await app.stop();
    removeDir(app.dataHome);
  }
});
