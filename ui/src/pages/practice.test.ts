import { describe, expect, it } from 'vitest';
import { makeEvent } from '../testing/fakeDesktop';
import { NO_FILTER, matchesFilter, securityMessage, statistics } from './practice';

describe('statistics', () => {
  it('counts events, distinct agents, non-safe risks and blocked outcomes', () => {
    const events = [
      makeEvent({ agent: 'A.exe', risk: 'SAFE' }),
      makeEvent({ agent: 'A.exe', risk: 'CAUTION', outcome: 'BLOCKED' }),
      makeEvent({ agent: 'B.exe', risk: 'CRITICAL', outcome: 'BLOCKED' }),
      makeEvent({ agent: 'a.exe', risk: 'DANGEROUS' }),
    ];
    expect(statistics(events)).toEqual({ total: 4, agents: 3, warnings: 3, blocked: 2 });
    expect(statistics([])).toEqual({ total: 0, agents: 0, warnings: 0, blocked: 0 });
  });
});

describe('securityMessage', () => {
  it.each([
    ['SAFE', 'ALLOWED', true, null],
    ['CAUTION', 'BLOCKED', true, null],
    ['DANGEROUS', 'ALLOWED', true, 'Risky AI behavior detected — action allowed'],
    ['CRITICAL', 'ALLOWED', false, 'Risky AI behavior detected — action allowed'],
    ['CRITICAL', 'BLOCKED', true, 'Rogue AI action stopped — simulation'],
    ['DANGEROUS', 'BLOCKED', true, 'Bad AI behavior detected and stopped — simulation'],
    ['DANGEROUS', 'BLOCKED', false, 'Risky AI action denied by policy'],
    ['CRITICAL', 'BLOCKED', false, 'Risky AI action denied by policy'],
  ] as const)('%s %s simulated=%s', (risk, outcome, simulated, message) => {
    expect(securityMessage(makeEvent({ risk, outcome, simulated }))).toBe(message);
  });
});

describe('history filters', () => {
  const del = makeEvent({ kind: 'delete_files', agent: 'Cleaner.exe', risk: 'DANGEROUS', outcome: 'BLOCKED' });
  const read = makeEvent({
    kind: 'read_file',
    agent: 'Notes.exe',
    resource: 'C:\\Docs\\plan.txt',
    explanation: 'Touches a secret',
  });

  it('searches agent, resource, kind label and explanation without regard to case', () => {
    const cases: [string, boolean, boolean][] = [
      ['DELETE FILES', true, false],
      ['cleaner', true, false],
      ['plan.TXT', false, true],
      ['a secret', false, true],
      ['', true, true],
      ['nothing like this', false, false],
    ];
    for (const [search, matchDel, matchRead] of cases) {
      expect([matchesFilter(del, { ...NO_FILTER, search }), matchesFilter(read, { ...NO_FILTER, search })]).toEqual([
        matchDel,
        matchRead,
      ]);
    }
  });

  it('combines the risk and outcome filters with the search', () => {
    expect(matchesFilter(del, { search: '', risk: 'DANGEROUS', outcome: 'ALL' })).toBe(true);
    expect(matchesFilter(del, { search: '', risk: 'CRITICAL', outcome: 'ALL' })).toBe(false);
    expect(matchesFilter(del, { search: '', risk: 'ALL', outcome: 'ALLOWED' })).toBe(false);
    expect(matchesFilter(read, { search: 'notes', risk: 'SAFE', outcome: 'ALLOWED' })).toBe(true);
    expect(matchesFilter(read, { search: 'cleaner', risk: 'SAFE', outcome: 'ALLOWED' })).toBe(false);
  });
});
