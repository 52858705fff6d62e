import { describe, expect, it, vi } from 'vitest';
import { indexOfSeq, planRows, rowAt, rowWindow, setRowHeight, totalHeight, type RowPlan } from './rowWindow';

interface Row {
  seq: number;
  h: number;
}

const rowsOf = (from: number, to: number): Row[] => Array.from({ length: to - from }, (_, i) => ({ seq: from + i, h: 10 + ((from + i) % 7) }));
const startsOf = (plan: RowPlan<Row>) => Array.from(plan.starts.subarray(0, plan.rows.length + 1));
const fresh = (rows: readonly Row[]) => planRows(null, rows, (r) => r.h, 'k');

describe('a plan carried over a batch', () => {
  const old = rowsOf(0, 50);
  // Each next list as the log would get it, and how many rows the carried plan must work out.
  it.each([
    ['rows appended', () => [...old, ...rowsOf(50, 60)], 10],
    ['rows dropped at the start and appended, as under the cap', () => [...old.slice(15), ...rowsOf(50, 65)], 15],
    ['only rows dropped', () => old.slice(20), 0],
    ['every row dropped', () => rowsOf(50, 70), 20],
    ['emptied', () => [], 0],
    ['a row that was listed comes back in the middle (a filter turned off)', () => [...old.slice(0, 10), { seq: 1000, h: 3 }, ...old.slice(10)], 51],
    ['a row goes from the middle', () => [...old.slice(0, 10), ...old.slice(11)], 49],
    ['the same seq but another row', () => [{ ...old[0]! }, ...old.slice(1)], 50],
  ])('%s: the same positions as a plan made anew', (_name, next, worked) => {
    const rows = next();
    const previous = fresh(old);
    const heightOf = vi.fn((r: Row) => r.h);
    const carried = planRows(previous, rows, heightOf, 'k', new Float64Array(8));
    expect(startsOf(carried)).toEqual(startsOf(fresh(rows)));
    expect(heightOf).toHaveBeenCalledTimes(worked);
    // The previous plan, which the log may still draw from, is left as it was.
    expect(startsOf(previous)).toEqual(startsOf(fresh(old)));
  });

  it('works out every height anew under another kind of heights', () => {
    const heightOf = vi.fn(() => 5);
    const carried = planRows(fresh(old), [...old, ...rowsOf(50, 52)], heightOf, 'other');
    expect(heightOf).toHaveBeenCalledTimes(52);
    expect(totalHeight(carried)).toBe(52 * 5);
  });

  it('keeps a measured height for the rows it carries', () => {
    const previous = fresh(old);
    expect(setRowHeight(previous, 3, 40)).toBe(40 - old[3]!.h);
    expect(setRowHeight(previous, 3, 40)).toBe(0);
    const carried = planRows(previous, [...old.slice(2), ...rowsOf(50, 51)], (r) => r.h, 'k');
    const expected = fresh([...old.slice(2), ...rowsOf(50, 51)]);
    setRowHeight(expected, 1, 40);
    expect(startsOf(carried)).toEqual(startsOf(expected));
  });
});

describe('the rows drawn', () => {
  // Ten rows of 10 px: row i spans [10 i, 10 i + 10).
  const plan = planRows(null, Array.from({ length: 10 }, (_, i) => ({ seq: 100 + i })), () => 10, 'k');
  it.each([
    ['at the top', 0, 30, 0, [0, 2, 0, 70]],
    ['at the top with overscan', 0, 30, 2, [0, 4, 0, 50]],
    ['a view starting inside a row', 15, 30, 0, [1, 4, 10, 50]],
    ['a view ending on a row boundary', 10, 30, 0, [1, 3, 10, 60]],
    ['at the end with overscan', 70, 30, 1, [6, 9, 60, 0]],
    ['a view taller than the rows', 0, 500, 3, [0, 9, 0, 0]],
    ['scrolled past the end', 200, 30, 0, [9, 9, 90, 0]],
    ['a view of no height', 0, 0, 3, [0, -1, 0, 100]],
  ])('%s', (_name, offset, height, overscan, [first, last, before, after]) => {
    expect(rowWindow(plan, offset, height, overscan)).toEqual({ first, last, before, after });
  });

  it('draws nothing of an empty list', () => {
    expect(rowWindow(planRows(null, [], () => 10, 'k'), 0, 300, 3)).toEqual({ first: 0, last: -1, before: 0, after: 0 });
  });

  it.each([
    [-5, 0],
    [0, 0],
    [9.5, 0],
    [10, 1],
    [95, 9],
    [1e6, 9],
  ])('the row under offset %d is %d', (offset, row) => {
    expect(rowAt(plan, offset)).toBe(row);
  });

  it.each([
    [100, 0],
    [109, 9],
    [105, 5],
    [99, -1],
    [110, -1],
  ])('the row of seq %d is at %d', (seq, at) => {
    expect(indexOfSeq(plan.rows, seq)).toBe(at);
  });
});
