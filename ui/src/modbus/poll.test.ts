import { describe, expect, test } from 'vitest';

import {
  checkPollDevice,
  currentResult,
  emptyPollState,
  hasWideRow,
  pollKey,
  pollRows,
  pollValues,
  recordOutcome,
  rowStride,
  type PollState,
  type ReadOutcome,
} from './poll';
import { newPollDevice, type PollDevice } from './setup';

const device = (fields: Partial<PollDevice> = {}): PollDevice => ({ ...newPollDevice(1), id: 'd', ...fields });

describe('checkPollDevice', () => {
  test.each<[Partial<PollDevice>, string | null]>([
    [{}, null],
    [{ base1: true, address: 0 }, 'addrBaseLow'],
    [{ base1: true, address: 1 }, null],
    [{ address: 70000 }, 'addrRange'],
    [{ base1: true, address: 65537 }, 'addrRange'],
    [{ fn: 3, quantity: 2000 }, 'qtyRange'],
    [{ fn: 1, quantity: 2000 }, null],
    [{ fn: 2, quantity: 2001 }, 'qtyRange'],
    [{ quantity: 0 }, 'qtyRange'],
    [{ fn: 3, address: 65530, quantity: 10 }, 'addrSpan'],
    [{ fn: 3, address: 65526, quantity: 10 }, null],
    [{ base1: true, address: 65536, quantity: 1 }, null],
  ])('%j gives %s', (fields, expected) => {
    expect(checkPollDevice(device(fields))).toBe(expected);
  });
});

test('the request key is slave, function, zero-based start and quantity', () => {
  expect(pollKey(device())).toBe('1:3:0:10');
  expect(pollKey(device({ slave: 5, fn: 4, address: 8, base1: true, quantity: 2 }))).toBe('5:4:7:2');
});

describe('rows of the value table', () => {
  const shape = (d: PollDevice) => pollRows(d).map((r) => [r.address, r.format, r.remainder]);

  test.each<[string, Partial<PollDevice>, [number, string, number][], number, boolean]>([
    ['coils, one row each', { fn: 1, quantity: 3, address: 4 }, [[4, 'unsigned', 0], [5, 'unsigned', 0], [6, 'unsigned', 0]], 1, false],
    ['float with a register left over', { quantity: 3, display: 'float' }, [[0, 'float', 0], [2, 'float', 1]], 2, true],
    ['double with two left over', { quantity: 10, display: 'double' }, [[0, 'double', 0], [4, 'double', 0], [8, 'double', 2]], 4, true],
    [
      'a row format over a 16-bit display',
      { quantity: 4, formats: { '0': 'float', '3': 'long' } },
      [[0, 'float', 0], [2, 'unsigned', 0], [3, 'long', 1]],
      0,
      true,
    ],
    ['formats under a wide row have no effect', { quantity: 4, display: 'long', formats: { '1': 'signed' } }, [[0, 'long', 0], [2, 'long', 0]], 2, true],
    ['base1 rows are zero-based', { base1: true, address: 10, quantity: 2 }, [[9, 'unsigned', 0], [10, 'unsigned', 0]], 1, false],
    ['discrete inputs ignore the display', { fn: 2, quantity: 1, display: 'float' }, [[0, 'unsigned', 0]], 1, false],
  ])('%s', (_, fields, rows, stride, wide) => {
    const d = device(fields);
    expect(shape(d)).toEqual(rows);
    expect(rowStride(pollRows(d))).toBe(stride);
    expect(hasWideRow(d, pollRows(d))).toBe(wide);
  });

  test.each<[string, Partial<PollDevice>, boolean[] | null, number[] | null, string[]]>([
    ['coils as 1 and 0', { fn: 1, quantity: 3 }, [true, false, true], null, ['1', '0', '1']],
    ['missing coils', { fn: 1, quantity: 3 }, [true], null, ['1', '\u2014', '\u2014']],
    ['no registers', { quantity: 2 }, null, null, ['\u2014', '\u2014']],
    ['an incomplete float row', { quantity: 3, display: 'float' }, null, [0x3f80, 0, 0x4000], ['1', '\u2014']],
    ['word order applies to wide rows', { quantity: 3, display: 'signed', order: 'CDAB', formats: { '1': 'ulong' } }, null, [0xffff, 2, 1], ['-1', '65538']],
    ['too few registers answered', { quantity: 4, display: 'long' }, null, [0, 5, 0], ['5', '\u2014']],
  ])('values: %s', (_, fields, bits, registers, values) => {
    const d = device(fields);
    expect(pollValues(d, pollRows(d), { bits, registers })).toEqual(values);
  });
});

describe('recording outcomes', () => {
  const ok = (...registers: number[]): ReadOutcome => ({ ok: true, bits: null, registers, ms: 4 });
  const failed: ReadOutcome = { ok: false, error: '超时' };

  // Each step: an edit of the device (or none), then an outcome; the marks after it.
  function play(steps: [Partial<PollDevice>, ReadOutcome][]): { state: PollState; marks: number[][] } {
    let d = device({ quantity: 3 });
    let state = emptyPollState;
    const marks: number[][] = [];
    for (const [edit, outcome] of steps) {
      d = { ...d, ...edit };
      state = recordOutcome(state, d, pollKey(d), outcome);
      marks.push([...state.results.get('d')!.changed].sort((a, b) => a - b));
    }
    return { state, marks };
  }

  test.each<[string, [Partial<PollDevice>, ReadOutcome][], number[][]]>([
    ['the first read marks nothing', [[{}, ok(1, 2, 3)]], [[]]],
    ['a changed value is marked until the next read', [[{}, ok(1, 2, 3)], [{}, ok(1, 9, 3)], [{}, ok(1, 9, 3)]], [[], [1], []]],
    ['a failed read clears the marks', [[{}, ok(1, 2, 3)], [{}, ok(4, 2, 3)], [{}, failed], [{}, ok(4, 2, 5)]], [[], [0], [], [2]]],
    ['a display change suppresses the next marking', [[{}, ok(1, 2, 3)], [{ display: 'hex' }, ok(7, 7, 7)], [{}, ok(7, 8, 7)]], [[], [], [1]]],
    ['an order change suppresses it', [[{}, ok(1, 2, 3)], [{ order: 'DCBA' }, ok(7, 7, 7)]], [[], []]],
    ['a row format change suppresses it', [[{}, ok(1, 2, 3)], [{ formats: { '2': 'hex' } }, ok(7, 7, 7)]], [[], []]],
    ['a request key change suppresses it', [[{}, ok(1, 2, 3)], [{ slave: 2 }, ok(7, 7, 7)]], [[], []]],
    ['a missing value never marks', [[{}, ok(1, 2, 3)], [{}, ok(5)], [{}, ok(6, 2, 3)]], [[], [0], [0]]],
    ['a repeated answer after a failure marks nothing, a change after it does', [[{}, ok(1, 2, 3)], [{}, failed], [{}, ok(1, 2, 3)], [{}, ok(1, 5, 3)]], [[], [], [], [1]]],
    ['the same registers under a new display are compared from then on', [[{}, ok(1, 2, 3)], [{ display: 'hex' }, ok(1, 2, 3)], [{}, ok(1, 2, 4)]], [[], [], [2]]],
    ['the same registers at a new address are compared from then on', [[{}, ok(1, 2, 3)], [{ address: 4 }, ok(1, 2, 3)], [{}, ok(7, 2, 3)]], [[], [], [4]]],
  ])('%s', (_, steps, marks) => {
    expect(play(steps).marks).toEqual(marks);
  });

  test('counters: tx counts every read, err the failed ones; ms and values survive a failure', () => {
    const { state } = play([[{}, ok(1, 2, 3)], [{}, failed], [{}, failed]]);
    expect(state.results.get('d')).toMatchObject({ tx: 3, err: 2, ms: 4, error: '超时', registers: [1, 2, 3] });
  });

  test('an answer that repeats the last values counts, takes its round trip and clears the error', () => {
    const { state } = play([[{}, ok(1, 2, 3)], [{}, failed], [{}, { ok: true, bits: null, registers: [1, 2, 3], ms: 9 }]]);
    expect(state.results.get('d')).toMatchObject({ tx: 3, err: 1, ms: 9, error: '', registers: [1, 2, 3] });
  });

  test('a failure at a new address keeps no values and the result belongs to the new key', () => {
    const { state } = play([[{}, ok(1, 2, 3)], [{ address: 5 }, failed]]);
    const d = device({ quantity: 3, address: 5 });
    expect(currentResult(state, d)).toMatchObject({ registers: null, tx: 2, err: 1 });
    expect(currentResult(state, device({ quantity: 3 }))).toBeUndefined();
  });
});
