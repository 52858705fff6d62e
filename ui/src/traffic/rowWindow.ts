// Where the log's rows lie and which of them to draw. A batch under the cap drops the oldest rows
// and appends new ones, so every row's position changes with every batch: the positions are a
// running sum of the heights in one typed array, and a batch carries the sum of the rows it keeps
// over and works out heights only for the rows it brings. Looking a height up for each of the
// 5,000 rows of a log took most of the script of each frame of a flood.

export interface PlannedRow {
  seq: number;
}

// The rows as the log lists them, oldest first.
export interface Rows<T> {
  readonly length: number;
  at(index: number): T | undefined;
}

export interface RowPlan<T extends PlannedRow> {
  rows: Rows<T>;
  // starts[i] is the top of row i below the first row's top, starts[rows.length] the rows' total
  // height. Owned by the plan; only a measured height changes it afterwards.
  starts: Float64Array;
  // What the heights were worked out under; a plan of another kind shares nothing.
  kind: unknown;
}

export interface RowWindow {
  // The rows drawn, first to last (none when first > last), and the heights of the rows above
  // and below them.
  first: number;
  last: number;
  before: number;
  after: number;
}

// Rows are in sequence order; the index of the row with this sequence number, or -1.
export function indexOfSeq<T extends PlannedRow>(rows: Rows<T>, seq: number): number {
  let lo = 0;
  let hi = rows.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >>> 1;
    const s = rows.at(mid)!.seq;
    if (s === seq) return mid;
    if (s < seq) lo = mid + 1;
    else hi = mid - 1;
  }
  return -1;
}

// How many leading rows of the old list the new one dropped, when the new list is the old one
// with rows dropped at its start and appended at its end; else null. Rows are never changed in
// place and a list of one kind keeps its order, so the first and last kept rows tell.
function keptFrom<T extends PlannedRow>(old: Rows<T>, rows: Rows<T>): number | null {
  if (old.length === 0 || rows.length === 0) return null;
  const first = rows.at(0)!;
  const dropped = indexOfSeq(old, first.seq);
  if (dropped < 0 || old.at(dropped) !== first) return null;
  const kept = old.length - dropped;
  if (kept > rows.length || rows.at(kept - 1) !== old.at(old.length - 1)) return null;
  return dropped;
}

// `buffer` may be reused when no plan still in use holds it.
export function planRows<T extends PlannedRow>(
  previous: RowPlan<T> | null,
  rows: Rows<T>,
  heightOf: (row: T) => number,
  kind: unknown,
  buffer?: Float64Array,
): RowPlan<T> {
  const n = rows.length;
  const starts = buffer && buffer.length >= n + 1 ? buffer : new Float64Array(Math.max(1024, 2 * (n + 1)));
  const dropped = previous && previous.kind === kind ? keptFrom(previous.rows, rows) : null;
  let from = 0;
  starts[0] = 0;
  if (dropped !== null) {
    const old = previous!.starts;
    const base = old[dropped]!;
    from = previous!.rows.length - dropped;
    for (let i = 1; i <= from; i++) starts[i] = old[dropped + i]! - base;
  }
  for (let i = from; i < n; i++) starts[i + 1] = starts[i]! + heightOf(rows.at(i)!);
  return { rows, starts, kind };
}

export function totalHeight<T extends PlannedRow>(plan: RowPlan<T>): number {
  return plan.starts[plan.rows.length]!;
}

// Row i was measured at `height`: the rows after it move by the difference, which is returned.
export function setRowHeight<T extends PlannedRow>(plan: RowPlan<T>, i: number, height: number): number {
  const { starts } = plan;
  const delta = height - (starts[i + 1]! - starts[i]!);
  if (delta === 0) return 0;
  for (let j = i + 1; j <= plan.rows.length; j++) starts[j]! += delta;
  return delta;
}

// The first row whose bottom lies below `offset` (an offset from the first row's top).
export function rowAt<T extends PlannedRow>(plan: RowPlan<T>, offset: number): number {
  const { starts } = plan;
  const n = plan.rows.length;
  let lo = 0;
  let hi = n - 1;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (starts[mid + 1]! > offset) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

// The rows in a view `height` tall whose top is `offset` below the first row's top, and
// `overscan` more at either end.
export function rowWindow<T extends PlannedRow>(plan: RowPlan<T>, offset: number, height: number, overscan: number): RowWindow {
  const n = plan.rows.length;
  const total = totalHeight(plan);
  if (n === 0 || height <= 0) return { first: 0, last: -1, before: 0, after: total };
  const top = rowAt(plan, offset);
  let bottom = top;
  while (bottom < n - 1 && plan.starts[bottom + 1]! < offset + height) bottom++;
  const first = Math.max(0, top - overscan);
  const last = Math.min(n - 1, bottom + overscan);
  return { first, last, before: plan.starts[first]!, after: total - plan.starts[last + 1]! };
}
