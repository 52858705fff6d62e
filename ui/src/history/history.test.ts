import { describe, expect, it } from 'vitest';
import {
  addHistory,
  addHistoryFrom,
  addHistoryMany,
  historyEntryOf,
  readHistory,
  searchHistory,
  type HistoryEntry,
} from './history';

const at = (h: number, m: number, s: number) => new Date(2026, 0, 2, h, m, s);
const brief = (list: HistoryEntry[]) => list.map((e) => [e.direction, e.mode, e.payload, e.count, e.ts]);

describe('addHistory', () => {
  it.each([
    ['the same text three times is one entry counted 3 with the last time', [
      ['ascii', 'AT', 'tx'], ['ascii', 'AT', 'tx'], ['ascii', 'AT', 'tx'],
    ], [['tx', 'ascii', 'AT', 3, '10:00:02']]],
    ['only the newest entry merges', [
      ['ascii', 'A', 'tx'], ['ascii', 'B', 'tx'], ['ascii', 'A', 'tx'],
    ], [['tx', 'ascii', 'A', 1, '10:00:02'], ['tx', 'ascii', 'B', 1, '10:00:01'], ['tx', 'ascii', 'A', 1, '10:00:00']]],
    ['another mode is another entry', [['ascii', '01', 'tx'], ['hex', '01', 'tx']],
      [['tx', 'hex', '01', 1, '10:00:01'], ['tx', 'ascii', '01', 1, '10:00:00']]],
    ['received twice, then sent: rx counted 2, tx above it', [
      ['ascii', 'OK', 'rx'], ['ascii', 'OK', 'rx'], ['ascii', 'OK', 'tx'],
    ], [['tx', 'ascii', 'OK', 1, '10:00:02'], ['rx', 'ascii', 'OK', 2, '10:00:01']]],
    ['payloads compare untrimmed and case-sensitive', [['ascii', 'ok', 'tx'], ['ascii', 'ok ', 'tx'], ['ascii', 'OK ', 'tx']],
      [['tx', 'ascii', 'OK ', 1, '10:00:02'], ['tx', 'ascii', 'ok ', 1, '10:00:01'], ['tx', 'ascii', 'ok', 1, '10:00:00']]],
    ['blank payloads are not recorded', [['ascii', '   ', 'tx'], ['hex', '', 'tx'], ['ascii', ' \n\t', 'rx']], []],
  ] as const)('%s', (_name, steps, expected) => {
    let list: HistoryEntry[] = [];
    steps.forEach(([mode, payload, direction], i) => {
      list = addHistory(list, mode, payload, direction, at(10, 0, i));
    });
    expect(brief(list)).toEqual(expected);
  });

  it('keeps the newest 200 entries', () => {
    let list: HistoryEntry[] = [];
    for (let i = 0; i < 201; i++) list = addHistory(list, 'ascii', `p${i}`);
    expect(list).toHaveLength(200);
    expect(list[0]!.payload).toBe('p200');
    expect(list[199]!.payload).toBe('p1');
  });

  it('gives distinct ids to entries made in the same millisecond', () => {
    const now = at(10, 0, 0);
    const list = addHistoryMany([], Array.from({ length: 200 }, (_, i) => ({ mode: 'hex' as const, payload: `${i}` })), 'rx', now);
    expect(new Set(list.map((e) => e.id)).size).toBe(200);
  });

  it('records a batch exactly as one add after another', () => {
    const items = ['A', 'A', 'B', 'B', 'B', 'C', 'A', ...Array.from({ length: 250 }, (_, i) => `x${i % 7}`), 'Z', 'Z'];
    const start = addHistory([], 'ascii', 'Z', 'rx', at(9, 0, 0));
    for (const seed of [[], start]) {
      let oneByOne = seed;
      for (const p of items) oneByOne = addHistory(oneByOne, 'ascii', p, 'rx', at(10, 0, 0));
      const batch = addHistoryMany(seed, items.map((payload) => ({ mode: 'ascii' as const, payload })), 'rx', at(10, 0, 0));
      expect(brief(batch)).toEqual(brief(oneByOne));
    }
    // A batch that only repeats the newest entry merges into it.
    expect(brief(addHistoryMany(start, [{ mode: 'ascii', payload: 'Z' }, { mode: 'ascii', payload: 'Z' }], 'rx', at(10, 0, 0))))
      .toEqual([['rx', 'ascii', 'Z', 3, '10:00:00']]);
  });
});

describe('addHistoryFrom', () => {
  it('reads a long batch only from its newest end, as far as entries can stay', () => {
    const asked: number[] = [];
    // 1000 payloads, the last 300 of them in runs of three.
    const payload = (i: number) => (i < 700 ? `old${i}` : `run${Math.floor((i - 700) / 3)}`);
    const list = addHistoryFrom([], 1000, (i) => (asked.push(i), { mode: 'ascii', payload: payload(i) }), 'rx', at(10, 0, 0));
    expect(brief(list)).toEqual(brief(addHistoryMany([], Array.from({ length: 1000 }, (_, i) => ({ mode: 'ascii' as const, payload: payload(i) })), 'rx', at(10, 0, 0))));
    expect(list[0]).toMatchObject({ payload: 'run99', count: 3 });
    expect(list[199]!.payload).toBe('old600');
    // 300 of the runs and 100 old ones, and the one that told where the 200th ended.
    expect(asked).toHaveLength(401);
  });

  it('keeps the objects of the entries a batch leaves alone', () => {
    const start = addHistoryMany([], ['A', 'B', 'C'].map((payload) => ({ mode: 'ascii' as const, payload })), 'rx', at(9, 0, 0));
    const merged = addHistoryMany(start, [{ mode: 'ascii', payload: 'C' }], 'rx', at(10, 0, 0));
    expect(merged[0]).toMatchObject({ id: start[0]!.id, count: 2, ts: '10:00:00' });
    expect(merged.slice(1)).toEqual(start.slice(1));
    merged.slice(1).forEach((e, i) => expect(e).toBe(start[i + 1]));
    const added = addHistoryMany(merged, [{ mode: 'ascii', payload: 'D' }, { mode: 'hex', payload: '' }], 'rx', at(10, 0, 1));
    expect(added).toHaveLength(4);
    added.slice(1).forEach((e, i) => expect(e).toBe(merged[i]));
    expect(addHistoryMany(added, [{ mode: 'hex', payload: '  ' }], 'rx')).toBe(added);
  });
});

describe('historyEntryOf', () => {
  it.each([
    ['binary bytes give hex', { direction: 'rx', bytes: [0, 1], text: null }, { mode: 'hex', payload: '00 01' }],
    ['text-like bytes give their text', { direction: 'rx', bytes: [0x4f, 0x4b], text: 'ignored' }, { mode: 'ascii', payload: 'OK' }],
    ['a text without bytes, trimmed', { direction: 'rx', bytes: [], text: ' 写入成功 ' }, { mode: 'ascii', payload: '写入成功', fromText: true }],
    ['no bytes and a blank text', { direction: 'rx', bytes: [], text: '  ' }, null],
    ['no bytes and no text', { direction: 'rx', bytes: [], text: null }, null],
    ['info frames', { direction: 'info', bytes: [], text: '已连接' }, null],
    ['error frames', { direction: 'error', bytes: [1], text: 'x' }, null],
    ['sent frames', { direction: 'tx', bytes: [0x41], text: null }, null],
  ] as const)('%s', (_name, frame, expected) => {
    expect(historyEntryOf({ ...frame, bytes: Uint8Array.from(frame.bytes) })).toEqual(expected);
  });
});

describe('readHistory', () => {
  it('drops bad entries one by one and fills missing members', () => {
    const now = at(12, 0, 0);
    const stored = [
      null,
      { mode: 'HEX', payload: '01' },
      { mode: 'hex', payload: 5 },
      'text',
      { id: 'k1', ts: '08:00:00', mode: 'hex', payload: '01 02', count: 4, direction: 'rx' },
      { mode: 'ascii', payload: 'AT', count: 'many', direction: 'RX', ts: '' },
      { id: 'k2', ts: '08:00:01', mode: 'ascii', payload: '写入成功', count: 1, direction: 'rx', fromText: true },
      { id: 'k3', ts: '08:00:02', mode: 'ascii', payload: '写入成功', count: 1, direction: 'rx', fromText: 'yes' },
    ];
    expect(readHistory(stored, now)).toStrictEqual([
      { id: 'k1', ts: '08:00:00', mode: 'hex', payload: '01 02', count: 4, direction: 'rx' },
      { id: now.getTime().toString(36), ts: '', mode: 'ascii', payload: 'AT', count: 1, direction: 'tx' },
      { id: 'k2', ts: '08:00:01', mode: 'ascii', payload: '写入成功', count: 1, direction: 'rx', fromText: true },
      { id: 'k3', ts: '08:00:02', mode: 'ascii', payload: '写入成功', count: 1, direction: 'rx' },
    ]);
  });

  it.each([[{}], [null], ['x'], [{ 0: { mode: 'hex', payload: '01' } }]])('reads %j as empty', (stored) => {
    expect(readHistory(stored)).toEqual([]);
  });

  it('does not cut a long stored list', () => {
    const stored = Array.from({ length: 250 }, (_, i) => ({ id: `i${i}`, mode: 'hex', payload: '01' }));
    expect(readHistory(stored)).toHaveLength(250);
  });
});

describe('searchHistory', () => {
  const list = readHistory([
    { id: '1', mode: 'hex', payload: '01 0A' },
    { id: '2', mode: 'ascii', payload: 'Hello World' },
    { id: '3', mode: 'ascii', payload: 'status' },
  ]);
  it.each([
    ['', ['1', '2', '3']],
    ['  ', ['1', '2', '3']],
    ['HEX', ['1']],
    [' world ', ['2']],
    ['0a', ['1']],
    ['a', ['1', '2', '3']],
    ['zzz', []],
  ])('%j', (search, ids) => {
    expect(searchHistory(list, search).map((e) => e.id)).toEqual(ids);
  });
});
