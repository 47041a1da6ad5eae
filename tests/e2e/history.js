// A long practice history for end-to-end tests and the window benchmark, written straight into
// the running application's database.
import { execFileSync } from 'node:child_process';
import path from 'node:path';

// Copies the fifteen events of one run into `count` more rows, as the simulator writes them,
// each with its own id and timestamp (one a minute, older than the run).
export function fillHistory(dataHome, count) {
  const db = path.join(dataHome, 'com.korvane.desktop', 'protection.db');
  execFileSync('sqlite3', [
    '-cmd',
    '.timeout 5000',
    db,
    `WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < ${count - 1}),
       t AS (SELECT rowid - (SELECT MIN(rowid) FROM events) AS k, id, timestamp, payload FROM events),
       c AS (SELECT i, printf('00000000-0000-4000-8000-%012d', i) AS id,
                    strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-01-01', '+' || i || ' minutes') AS ts FROM n)
     INSERT INTO events(id, timestamp, payload)
     SELECT c.id, c.ts, replace(replace(t.payload, t.id, c.id), t.timestamp, c.ts)
     FROM c JOIN t ON t.k = c.i % 15 ORDER BY c.i;`,
  ]);
}
