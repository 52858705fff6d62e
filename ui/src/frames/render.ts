// How a frame's bytes are shown: hexadecimal, the two text forms, JSON, and the export lines.
// Nothing here throws: a decoding or parse failure gives the fallback form.
import type { FrameDirection, FrameEvent } from '../bridge/types';
import { RecentCache } from './recentCache';

export type ViewMode = 'both' | 'hex' | 'ascii';

export type RenderedBody =
  | { kind: 'text'; text: string }
  | { kind: 'json'; text: string; heading: string };

export type JsonTokenKind = 'plain' | 'key' | 'string' | 'number' | 'literal';

export interface JsonToken {
  kind: JsonTokenKind;
  text: string;
}

// The part of a frame the renderers read; rows may carry more.
export type FrameContent = Pick<FrameEvent, 'direction' | 'bytes' | 'text'>;

const hexDigits = Uint8Array.from('0123456789abcdef', (c) => c.charCodeAt(0));
// Reads each byte as the character of that code; it is only given ASCII codes, which every
// encoding of this name reads alike.
const latin1 = new TextDecoder('latin1');

// A frame's bytes are read for its row, its height and its history entry, and again whenever its
// row is drawn anew. The readings (several times the bytes' size) are kept for the frames read
// most recently only, a few thousand rows: a tab holds thousands of frames whose rows are never
// drawn again, and keeping every frame's readings for its life took most of the page's memory.
// Bytes are never changed once a frame has them.
interface Readings {
  hex?: string;
  decoded?: DecodedText;
  // The text re-indented as JSON, or null when it is not JSON.
  json?: string | null;
  // Both forms, hex and text, as one row shows them.
  both?: string;
}

// Rows, and characters of readings (a frame of 2,000 bytes has about 16,000 in all forms, so
// some 250 such rows: many screens of them). A new row whose height its bytes cannot tell is read
// for it, drawn or not, so the readings kept may be of rows never drawn; 16 million characters
// came to more than the bytes of all the shown tab's frames.
export const READINGS_KEPT = 2000;
export const READINGS_KEPT_CHARS = 4_000_000;
const readings = new RecentCache<Uint8Array, Readings>(READINGS_KEPT, READINGS_KEPT_CHARS);

function readingsOf(bytes: Uint8Array): Readings {
  return readings.get(bytes) ?? {};
}

function keep(bytes: Uint8Array, r: Readings): void {
  const chars = (r.hex?.length ?? 0) + (r.decoded?.text.length ?? 0) + (r.json?.length ?? 0) + (r.both?.length ?? 0);
  readings.set(bytes, r, chars);
}

// The text is written as character codes into one buffer and decoded whole: adding piece by
// piece to a string makes the engine keep a node for every step until the text is read, and an
// array of the pieces took several times the text's size, for every new row of a flood.
export function hexText(bytes: Uint8Array): string {
  if (bytes.length === 0) return '';
  const r = readingsOf(bytes);
  const hex = hexOf(bytes, r);
  keep(bytes, r);
  return hex;
}

function hexOf(bytes: Uint8Array, r: Readings): string {
  if (r.hex === undefined) {
    const codes = new Uint8Array(bytes.length * 3 - 1).fill(32);
    for (let i = 0; i < bytes.length; i++) {
      const b = bytes[i]!;
      codes[3 * i] = hexDigits[b >> 4]!;
      codes[3 * i + 1] = hexDigits[b & 15]!;
    }
    r.hex = latin1.decode(codes);
  }
  return r.hex;
}

// The character code a byte shows as in the byte-wise text: printable ASCII as it is, every other
// byte as a dot.
export function asciiCode(b: number): number {
  return b >= 32 && b <= 126 ? b : 46;
}

export function asciiText(bytes: Uint8Array): string {
  const codes = new Uint8Array(bytes.length);
  for (let i = 0; i < bytes.length; i++) codes[i] = asciiCode(bytes[i]!);
  return latin1.decode(codes);
}

// Whether a strict text of this many code points, this many of them controls, reads as text: at
// least 85 % printable. Whole numbers on both sides, so 17 of 20 is exactly the boundary and not a
// rounding matter.
export function readsAsText(points: number, controls: number): boolean {
  return points > 0 && (points - controls) * 20 >= points * 17;
}

const strictUtf8 = new TextDecoder('utf-8', { fatal: true });

function decodeStrict(bytes: Uint8Array): string | null {
  try {
    return strictUtf8.decode(bytes);
  } catch {
    return null;
  }
}

export interface DecodedText {
  // The text as shown: the strict UTF-8 text (DEL as a dot) when it holds no control character
  // but tab, line feed and carriage return, else the byte-wise form.
  text: string;
  // At least 85 % of the strict text's code points are printable.
  textLike: boolean;
}

// Both readings from one decoding and one pass over the text: a large frame's body is read for
// its height, its row and the history, and decoding it anew for each reading was most of that.
// The pass counts UTF-16 units; a strict decoding pairs every surrogate, so each low surrogate
// closes a code point already counted.
export function readText(bytes: Uint8Array): DecodedText {
  if (bytes.length === 0) return { text: '', textLike: false };
  const r = readingsOf(bytes);
  const decoded = decodedOf(bytes, r);
  keep(bytes, r);
  return decoded;
}

function decodedOf(bytes: Uint8Array, r: Readings): DecodedText {
  r.decoded ??= readTextAnew(bytes);
  return r.decoded;
}

function readTextAnew(bytes: Uint8Array): DecodedText {
  const strict = decodeStrict(bytes);
  if (strict === null) return { text: asciiText(bytes), textLike: false };
  let points = 0;
  let controls = 0;
  let clean = true;
  for (let i = 0; i < strict.length; i++) {
    const unit = strict.charCodeAt(i);
    if (unit >= 0xdc00 && unit <= 0xdfff) continue;
    points++;
    if (unit < 32 && unit !== 9 && unit !== 10 && unit !== 13) {
      controls++;
      clean = false;
    } else if (unit === 127) {
      controls++;
    }
  }
  return { text: clean ? strict.replaceAll('\x7f', '.') : asciiText(bytes), textLike: readsAsText(points, controls) };
}

export function isTextLike(bytes: Uint8Array): boolean {
  return readText(bytes).textLike;
}

export function decodeText(bytes: Uint8Array): string {
  return readText(bytes).text;
}

const notSpace = /\S/;

// Re-indents the text itself instead of printing the parsed value: a device's 1.50, an integer
// beyond 2^53 or 1e400 must be shown with the digits it sent, and so must every string escape.
export function prettyJson(text: string): string | null {
  // Looked at before anything is cut from it: most frames are no JSON.
  const first = text.search(notSpace);
  if (first < 0 || (text[first] !== '{' && text[first] !== '[')) return null;
  const trimmed = text.trim();
  try {
    const value: unknown = JSON.parse(trimmed);
    if (typeof value !== 'object' || value === null) return null;
  } catch {
    return null;
  }
  return reindent(trimmed);
}

// The index of the quote that closes the string opened at `open` (the last index if none does).
// Only the loop's own step moves the index, one place a turn, up to the end of the text: an
// escape merely marks the next character as taken, so no slip in the escape rules can keep the
// scan from ending.
function stringEnd(json: string, open: number): number {
  let escaped = false;
  for (let at = open + 1; at < json.length; at++) {
    if (escaped) escaped = false;
    else if (json[at] === '\\') escaped = true;
    else if (json[at] === '"') return at;
  }
  return json.length - 1;
}

// The text is known to be valid JSON here, so only strings need care: everything else between
// them is structure, white space or a literal.
function reindent(json: string): string {
  let out = '';
  let depth = 0;
  const newline = () => '\n' + '  '.repeat(depth);
  for (let i = 0; i < json.length; i++) {
    const ch = json[i]!;
    if (ch === '"') {
      const end = stringEnd(json, i);
      out += json.slice(i, end + 1);
      i = end;
    } else if (ch === '{' || ch === '[') {
      let next = i + 1;
      while (next < json.length && /\s/.test(json[next]!)) next++;
      const close = ch === '{' ? '}' : ']';
      if (json[next] === close) {
        out += ch + close;
        i = next;
      } else {
        depth++;
        out += ch + newline();
      }
    } else if (ch === '}' || ch === ']') {
      depth--;
      out += newline() + ch;
    } else if (ch === ',') {
      out += ',' + newline();
    } else if (ch === ':') {
      out += ': ';
    } else if (ch !== ' ' && ch !== '\t' && ch !== '\n' && ch !== '\r') {
      out += ch;
    }
  }
  return out;
}

// In order of preference at one position: key, string, number, literal.
const tokenPattern =
  /("(?:[^"\\]|\\[\s\S])*"\s*:)|("(?:[^"\\]|\\[\s\S])*")|(-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?)|\b(true|false|null)\b/g;

export function jsonTokens(text: string): JsonToken[] {
  const tokens: JsonToken[] = [];
  let last = 0;
  for (const m of text.matchAll(tokenPattern)) {
    if (m.index > last) tokens.push({ kind: 'plain', text: text.slice(last, m.index) });
    const kind: JsonTokenKind =
      m[1] !== undefined ? 'key' : m[2] !== undefined ? 'string' : m[3] !== undefined ? 'number' : 'literal';
    tokens.push({ kind, text: m[0] });
    last = m.index + m[0].length;
  }
  if (last < text.length) tokens.push({ kind: 'plain', text: text.slice(last) });
  return tokens;
}

// The frame's text must already be translated.
export function renderFrame(frame: FrameContent, mode: string): RenderedBody {
  if (frame.bytes.length === 0) return { kind: 'text', text: frame.text ?? '' };
  if (mode === 'hex') return { kind: 'text', text: hexText(frame.bytes) };
  // A row may come here twice, for its height and its cells: the readings are looked up once.
  const r = readingsOf(frame.bytes);
  const body = bodyOf(frame, mode, r);
  keep(frame.bytes, r);
  return body;
}

function bodyOf(frame: FrameContent, mode: string, r: Readings): RenderedBody {
  const { text, textLike } = decodedOf(frame.bytes, r);
  if (r.json === undefined) r.json = prettyJson(text);
  if (r.json !== null) return { kind: 'json', text: r.json, heading: frame.text ?? '' };
  const hex = hexOf(frame.bytes, r);
  if (mode === 'ascii') return { kind: 'text', text: textLike ? text : hex };
  if (!textLike) return { kind: 'text', text: hex };
  r.both ??= `${hex}    ${text}`;
  return { kind: 'text', text: r.both };
}

export interface ExportFrame {
  ts: string;
  direction: FrameDirection;
  bytes: Uint8Array;
  text: string | null;
  peer: string | null;
}

// Texts must already be translated; the label names a direction in the current language.
export function exportLines(
  frames: readonly ExportFrame[],
  label: (direction: FrameDirection) => string,
): string {
  return frames
    .map((f) => {
      let line = `${f.ts}  ${label(f.direction)}  ${hexText(f.bytes)}`;
      if (f.text) line += `  ${f.text}`;
      if (f.peer) line += `  ${f.peer}`;
      return line.replace(/\s+$/u, '');
    })
    .join('\n');
}
