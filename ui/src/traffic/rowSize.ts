// The height of a log row worked out from its text, so that the rows whose height is known need
// no measuring in the window. The rows are set in one monospace font and a body breaks after its
// spaces, as words do (the spaces at a line's end hang past it); a word longer than the column
// starts a line of its own and breaks wherever the column ends. That holds for letters, digits,
// spaces and the punctuation that opens no break beside a letter; everything else (other
// scripts, hyphens, slashes and brackets, tabs and carriage returns, JSON, peers the font may
// not hold) is left to measuring.

export interface RowMetrics {
  // The advance of one character and the height of one line of the monospace font.
  charWidth: number;
  lineHeight: number;
  // The width a row's cells share, and the row's own padding above and below.
  rowWidth: number;
  padBlock: number;
  // Per direction: the width and height of the direction label in the current language.
  labels: Readonly<Record<string, { width: number; height: number }>>;
}

export interface RowLayout {
  wrap: boolean;
  showTime: boolean;
  showPeer: boolean;
}

// The grid of a row (the stylesheet's): time 96px, direction at least 42px, gaps of 8px.
const TIME_COLUMN = 96;
const DIR_MIN = 42;
const GAP = 8;

const plainAscii = /^[\x20-\x7e\n]*$/;
// The characters whose only breaks are after spaces and at a full column.
const wordsOnly = /^[A-Za-z0-9 .,:;_=#@*&<>~^\n]*$/;

// Lines of a body in a column `perLine` characters wide; null when the rule does not apply.
export function bodyLines(text: string, perLine: number): number | null {
  if (!wordsOnly.test(text) || perLine < 1) return null;
  // A line break at the very end opens no new line.
  const last = text.endsWith('\n') ? text.length - 1 : text.length;
  let lines = 0;
  // Paragraph by paragraph in place: every new row's body passes here, and pieces cut from it
  // would be left for the collector.
  for (let start = 0; ; ) {
    let stop = text.indexOf('\n', start);
    if (stop < 0 || stop > last) stop = last;
    lines++;
    // Characters on the current line, the spaces that hang past its end included.
    let used = 0;
    // A plain scan, word by word: a large frame's body runs to thousands of characters, and a
    // pattern match per word took most of the time a batch of such frames spent here.
    for (let at = start; at < stop; ) {
      let end = at;
      while (end < stop && text.charCodeAt(end) !== 32) end++;
      const w = end - at;
      let next = end;
      while (next < stop && text.charCodeAt(next) === 32) next++;
      const spaces = next - end;
      at = next;
      if (used > 0 && used + w > perLine) {
        lines++;
        used = 0;
      }
      if (used + w > perLine) {
        const full = Math.floor((w - 1) / perLine);
        lines += full;
        used = w - full * perLine;
      } else {
        used += w;
      }
      used += spaces;
    }
    if (stop >= last) break;
    start = stop + 1;
  }
  return lines;
}

// The height of a row, or null when only measuring can tell.
export function rowHeight(
  body: string,
  direction: string,
  peer: string | null,
  layout: RowLayout,
  metrics: RowMetrics,
): number | null {
  const label = metrics.labels[direction];
  if (!label) return null;
  let perLine = Infinity;
  if (layout.wrap) {
    const peerText = peer ?? '';
    if (layout.showPeer && !plainAscii.test(peerText)) return null;
    let width = metrics.rowWidth - Math.max(DIR_MIN, label.width) - GAP;
    if (layout.showTime) width -= TIME_COLUMN + GAP;
    if (layout.showPeer) width -= peerText.length * metrics.charWidth + GAP;
    // A hair of slack against rounding: a body exactly as wide as its column fits it.
    perLine = Math.floor(width / metrics.charWidth + 1e-3);
  }
  const lines = bodyLines(body, perLine);
  if (lines === null) return null;
  return Math.max(lines * metrics.lineHeight, label.height) + metrics.padBlock;
}
