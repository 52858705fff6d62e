// The heights of log rows worked out from their text, kept beside the frames themselves rather
// than in one log's state: a tab shown again (a new log for the same frames) finds the heights of
// every row worked out before and works out only those of the frames that came since. A height
// holds for one layout: the row metrics, the view flags and the language. The tables of the few
// newest layouts are kept, so going back to a width or a view mode finds its heights again; a
// table holds its frames weakly, so frames dropped by the cap or a closed tab go with it.

export type HeightTable = WeakMap<object, number | null>;

const KEPT_LAYOUTS = 4;
// Newest last.
const tables = new Map<string, HeightTable>();

export function heightTable(layout: string): HeightTable {
  let table = tables.get(layout);
  if (table) tables.delete(layout);
  else table = new WeakMap();
  tables.set(layout, table);
  if (tables.size > KEPT_LAYOUTS) tables.delete(tables.keys().next().value!);
  return table;
}
