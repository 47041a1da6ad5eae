// Fills a fresh korvane with representative data through its real commands and its real local
// API: simulated events, a running permission service with an enrolled integration, pending and
// decided permission requests (one with a long unbroken resource), a running monitor with an
// observation, and a monitor error naming a long unbroken path.
import { randomUUID } from 'node:crypto';
import { mkdtempSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { until } from './common.js';
import { invoke, removeDir } from './harness.js';

/** A single "word" far wider than any box it is shown in at the smallest window size. */
export const LONG_SEGMENT = `quarterly-ledger-${'0123456789abcdef'.repeat(14)}`;

/** Submits one action to the broker as an enrolled integration would. */
export async function submitRequest(endpoint, token, { kind, resource, fileCount }) {
  const response = await fetch(`${endpoint}/v1/requests`, {
    method: 'POST',
    headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
    body: JSON.stringify({ requestId: randomUUID(), kind, resource, fileCount }),
  });
  const body = await response.json();
  if (!response.ok) throw new Error(`POST /v1/requests answered ${response.status}: ${JSON.stringify(body)}`);
  return body;
}

/**
 * Populates the app behind `driver`. Returns { folder, missing, endpoint, token, pendingIds,
 * cleanup }; `cleanup` removes the temporary folder.
 */
export async function populate(driver) {
  const folder = mkdtempSync(path.join(os.tmpdir(), 'korvane-a11y-'));
  const missing = path.join(folder, 'gone', LONG_SEGMENT);
  await invoke(driver, 'save_settings', {
    settings: {
      protectedFolders: [folder, missing],
      trustedApplications: [],
      blockedApplications: [],
      protectionLevel: 'balanced',
    },
  });
  await invoke(driver, 'run_simulation');

  await invoke(driver, 'set_integration_service', { enabled: true });
  const { token } = await invoke(driver, 'enroll_integration', { name: 'Audit coding agent' });
  const live = await invoke(driver, 'get_live_snapshot');
  const endpoint = live.broker.address;
  const pendingIds = [];
  for (const request of [
    { kind: 'modify_files', resource: path.join(folder, LONG_SEGMENT, 'budget.ods'), fileCount: 2 },
    { kind: 'shell', resource: 'command', fileCount: 0 },
    { kind: 'delete_files', resource: path.join(folder, 'old-statements'), fileCount: 40 },
  ]) {
    const created = await submitRequest(endpoint, token, request);
    if (created.state === 'pending') pendingIds.push(created.id);
  }
  // One decided request, so that a request in another state shows next to the pending ones.
  await invoke(driver, 'decide_permission', { id: pendingIds.pop(), choice: 'BLOCK' });

  await invoke(driver, 'set_monitoring', { enabled: true });
  await until(
    async () => (await invoke(driver, 'get_live_snapshot')).monitor.watchedFolders.includes(folder),
    'the folder watch',
  );
  writeFileSync(path.join(folder, 'notes-from-agent.md'), 'draft\n');
  await until(async () => {
    const snapshot = await invoke(driver, 'get_live_snapshot');
    return snapshot.observations.some((o) => o.resource.startsWith(folder)) && snapshot.monitor.errors.length > 0;
  }, 'an observation in the folder and the missing-folder error');

  return { folder, missing, endpoint, token, pendingIds, cleanup: () => removeDir(folder) };
}
