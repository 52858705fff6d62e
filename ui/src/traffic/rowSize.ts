// The height of a log row worked out from its text, so that the rows whose height is known need
// no measuring in the window. The rows are set in one monospace font and a body breaks after its
// spaces, as words do (the spaces at a line's end hang past it); a word longer than the column
// starts a line of its own and breaks wherever the column ends. That holds for letters, digits,
// spaces and the punctuation that opens no break beside a letter; everything else (other
// scripts, hyphens, slashes and brackets, tabs and carriage returns, JSON, peers the font may
// not hold) is left to measuring.
import { asciiCode, readsAsText } from '../frames/render';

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
// The same characters by byte, and the bytes JSON takes as white space around a value.
const jsonSpace = Uint8Array.from({ length: 128 }, (_, b) => (/\s/.test(String.fromCharCode(b)) ? 1 : 0));
const plainByte = Uint8Array.from({ length: 256 }, (_, b) => (b < 128 && wordsOnly.test(String.fromCharCode(b)) ? 1 : 0));

// Counts the lines of a body fed to it one character code at a time. A word is taken whole once
// the space or line break after it (or the body's end) comes; the spaces after a word hang past
// the line's end, so each just takes its room.
class LineCount {
  lines = 1;
  private used = 0;
  private word = 0;

  constructor(private readonly perLine: number) {}

  add(code: number): void {
    if (code === 32) {
      this.endWord();
      this.used++;
    } else if (code === 10) {
      this.endWord();
      this.lines++;
      this.used = 0;
    } else {
      this.word++;
    }
  }

  end(): number {
    this.endWord();
    return this.lines;
  }

  private endWord(): void {
    const w = this.word;
    if (w === 0) return;
    this.word = 0;
    if (this.used > 0 && this.used + w > this.perLine) {
      this.lines++;
      this.used = 0;
    }
    if (this.used + w > this.perLine) {
      const full = Math.floor((w - 1) / this.perLine);
      this.lines += full;
      this.used = w - full * this.perLine;
    } else {
      this.used += w;
    }
  }
}

// Lines of a body in a column `perLine` characters wide; null when the rule does not apply.
export function bodyLines(text: string, perLine: number): number | null {
  if (!wordsOnly.test(text) || perLine < 1) return null;
  const lines = new LineCount(perLine);
  // A line break at the very end opens no new line.
  const end = text.endsWith('\n') ? text.length - 1 : text.length;
  for (let i = 0; i < end; i++) lines.add(text.charCodeAt(i));
  return lines.end();
}

// What a row shows of a frame's bytes, as far as its lines go: hexadecimal, the text, or both
// with four spaces between them. The text is either the bytes themselves, DEL shown as a dot
// ('clean'), or every byte but printable ASCII shown as a dot ('dotted'), as the frame's readings
// make it.
export interface BytesBody {
  hex: boolean;
  text: 'clean' | 'dotted' | null;
}

// The body told from the bytes alone, so that a row's height needs none of its texts: 'measured'
// for a text the rule does not hold for, null where only the text itself tells (bytes beyond
// ASCII, which must be decoded, or what may be JSON). Bytes of ASCII are their own strict text,
// one code point a byte, clean when no control but tab, line feed and carriage return is among
// them.
export function bytesBody(bytes: Uint8Array, mode: string): BytesBody | 'measured' | null {
  if (bytes.length === 0) return null;
  if (mode === 'hex') return { hex: true, text: null };
  let controls = 0;
  let clean = true;
  let plainClean = true;
  let plainDotted = true;
  let first = -1;
  for (let i = 0; i < bytes.length; i++) {
    const b = bytes[i]!;
    if (b >= 128) return null;
    if (first < 0 && !jsonSpace[b]) first = b;
    if (b === 127) {
      controls++;
    } else if (b < 32) {
      if (b !== 9 && b !== 10 && b !== 13) {
        controls++;
        clean = false;
      }
      if (!plainByte[b]) plainClean = false;
    } else if (!plainByte[b]) {
      plainClean = plainDotted = false;
    }
  }
  // Whether a text is JSON is asked first, of either form.
  if (first === 0x7b || first === 0x5b) return null;
  if (!readsAsText(bytes.length, controls)) return { hex: true, text: null };
  if (!(clean ? plainClean : plainDotted)) return 'measured';
  return { hex: mode !== 'ascii', text: clean ? 'clean' : 'dotted' };
}

// Lines of a frame's body as its row shows it, counted without making its texts: every new row
// of the shown tab is counted, drawn or not, and a large frame's texts in every form came to
// eight times its bytes.
export function bytesLines(bytes: Uint8Array, body: BytesBody, perLine: number): number | null {
  if (perLine < 1) return null;
  const lines = new LineCount(perLine);
  if (body.hex) {
    for (let i = 0; i < bytes.length; i++) {
      if (i > 0) lines.add(32);
      lines.add(48);
      lines.add(48);
    }
    if (body.text === null) return lines.end();
    for (let i = 0; i < 4; i++) lines.add(32);
  }
  if (body.text === 'clean') {
    // A line break at the very end opens no new line.
    const end = bytes[bytes.length - 1] === 10 ? bytes.length - 1 : bytes.length;
    for (let i = 0; i < end; i++) lines.add(bytes[i] === 127 ? 46 : bytes[i]!);
  } else if (body.text === 'dotted') {
    for (let i = 0; i < bytes.length; i++) lines.add(asciiCode(bytes[i]!));
  }
  return lines.end();
}

// A row's body: its text, or a frame's bytes and what the row shows of them.
export type RowBody = string | { bytes: Uint8Array; body: BytesBody };

// The height of a row, or null when only measuring can tell.
export function rowHeight(
  body: RowBody,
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
  const lines = typeof body === 'string' ? bodyLines(body, perLine) : bytesLines(body.bytes, body.body, perLine);
  if (lines === null) return null;
  // Unwrapped, a text body's white space collapses, its line breaks with it: one line.
  return Math.max((layout.wrap ? lines : 1) * metrics.lineHeight, label.height) + metrics.padBlock;
}
