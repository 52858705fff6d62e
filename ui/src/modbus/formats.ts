// Modbus register values as text and back: the value formats, the word orders and the rules for
// reading what a user types. Pure functions; nothing here keeps state.

export const FORMATS = ['signed', 'unsigned', 'hex', 'binary', 'long', 'ulong', 'float', 'double'] as const;
export type ValueFormat = (typeof FORMATS)[number];

export const ORDERS = ['ABCD', 'CDAB', 'BADC', 'DCBA'] as const;
export type WordOrder = (typeof ORDERS)[number];

// Shown wherever a value is missing.
export const NO_VALUE = '\u2014';

const FORMAT_SET: ReadonlySet<string> = new Set(FORMATS);
const ORDER_SET: ReadonlySet<string> = new Set(ORDERS);

export function isValueFormat(value: unknown): value is ValueFormat {
  return typeof value === 'string' && FORMAT_SET.has(value);
}

export function isWordOrder(value: unknown): value is WordOrder {
  return typeof value === 'string' && ORDER_SET.has(value);
}

export function registerWidth(format: ValueFormat): 1 | 2 | 4 {
  switch (format) {
    case 'long':
    case 'ulong':
    case 'float':
      return 2;
    case 'double':
      return 4;
    default:
      return 1;
  }
}

// Exactly the texts that Number() accepts, checked whole so that no prefix of a text is taken
// for a number.
const NUMBER_TEXT =
  /^(?:[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|0[xX][0-9a-fA-F]+|0[oO][0-7]+|0[bB][01]+|[+-]?Infinity)$/;

// A typed text read as a number: NaN when it is none; a blank text is 0.
export function readNumber(text: string): number {
  const trimmed = text.trim();
  if (trimmed === '') return 0;
  return NUMBER_TEXT.test(trimmed) ? Number(trimmed) : NaN;
}

function permutedIndex(i: number, n: number, order: WordOrder): number {
  switch (order) {
    case 'ABCD':
      return i;
    case 'CDAB':
      return 2 * ((i >> 1) ^ 1) + (i & 1);
    case 'BADC':
      return i ^ 1;
    case 'DCBA':
      return n - 1 - i;
  }
}

// Each permutation is its own inverse, so this serves decoding and encoding alike.
export function reorderBytes(bytes: readonly number[], order: WordOrder): number[] {
  const n = bytes.length;
  return bytes.map((_, i) => bytes[permutedIndex(i, n, order)] ?? 0);
}

function registerBytes(registers: readonly number[]): number[] {
  const bytes: number[] = [];
  for (const r of registers) bytes.push((r >> 8) & 0xff, r & 0xff);
  return bytes;
}

function bytesToRegisters(bytes: readonly number[]): number[] {
  const registers: number[] = [];
  for (let i = 0; i + 1 < bytes.length; i += 2) registers.push(((bytes[i] ?? 0) << 8) | (bytes[i + 1] ?? 0));
  return registers;
}

function viewOf(bytes: readonly number[]): DataView {
  return new DataView(Uint8Array.from(bytes).buffer);
}

function bytesOf(width: number, write: (view: DataView) => void): number[] {
  const view = new DataView(new ArrayBuffer(width));
  write(view);
  return Array.from(new Uint8Array(view.buffer));
}

export function floatText(x: number): string {
  // toPrecision rounds the exact value of x to the nearest, a tie to the larger magnitude, and
  // switches to exponential notation at the same exponents as this display does.
  const text = x.toPrecision(8);
  if (text.includes('e') || !text.includes('.')) return text;
  return text.replace(/\.?0+$/, '');
}

export function decodeRegisters(
  registers: readonly number[],
  format: ValueFormat,
  order: WordOrder,
): string {
  const width = registerWidth(format);
  if (registers.length < width) return NO_VALUE;
  if (width === 1) {
    const v = (registers[0] ?? 0) & 0xffff;
    switch (format) {
      case 'signed':
        return String(v > 32767 ? v - 65536 : v);
      case 'hex':
        return v.toString(16).toUpperCase().padStart(4, '0');
      case 'binary':
        return v.toString(2).padStart(16, '0');
      default:
        return String(v);
    }
  }
  const view = viewOf(reorderBytes(registerBytes(registers.slice(0, width)), order));
  switch (format) {
    case 'long':
      return String(view.getInt32(0));
    case 'ulong':
      return String(view.getUint32(0));
    default: {
      const value = format === 'float' ? view.getFloat32(0) : view.getFloat64(0);
      return Number.isFinite(value) ? floatText(value) : 'NaN';
    }
  }
}

const RANGES: Record<Exclude<ValueFormat, 'float' | 'double'>, [number, number]> = {
  signed: [-32768, 32767],
  unsigned: [0, 65535],
  hex: [0, 65535],
  binary: [0, 65535],
  long: [-2147483648, 2147483647],
  ulong: [0, 4294967295],
};

export type WholeFormat = keyof typeof RANGES;

// A typed whole number within the format's range, or null.
export function parseWholeNumber(text: string, format: WholeFormat): number | null {
  const t = text.trim();
  let value: number;
  if (format === 'hex' || /^0x/i.test(t)) {
    const digits = /^0x/i.test(t) ? t.slice(2) : t;
    if (!/^[0-9a-fA-F]+$/.test(digits)) return null;
    value = Number('0x' + digits);
  } else if (format === 'binary' || /^0b/i.test(t)) {
    const digits = /^0b/i.test(t) ? t.slice(2) : t;
    if (!/^[01]+$/.test(digits)) return null;
    value = Number('0b' + digits);
  } else {
    if (!/^[+-]?[0-9]+$/.test(t)) return null;
    value = Number(t) + 0; // -0 is 0
  }
  const [min, max] = RANGES[format];
  return value >= min && value <= max ? value : null;
}

// The registers that write the typed value, or null when the text is no value of the format.
export function encodeValue(text: string, format: ValueFormat, order: WordOrder): number[] | null {
  const t = text.trim();
  if (t === '') return null;
  let bytes: number[];
  if (format === 'float' || format === 'double') {
    const value = readNumber(t);
    if (!Number.isFinite(value)) return null;
    bytes =
      format === 'float'
        ? bytesOf(4, (v) => v.setFloat32(0, value))
        : bytesOf(8, (v) => v.setFloat64(0, value));
  } else {
    const value = parseWholeNumber(t, format);
    if (value === null) return null;
    if (format === 'long') bytes = bytesOf(4, (v) => v.setInt32(0, value));
    else if (format === 'ulong') bytes = bytesOf(4, (v) => v.setUint32(0, value));
    else return [value & 0xffff];
  }
  return bytesToRegisters(reorderBytes(bytes, order));
}

export type RegisterList = { ok: true; registers: number[] } | { ok: false; error: string };

export function parseRegisterList(text: string): RegisterList {
  const pieces = text.split(/[\s,\uFF0C]+/).filter((piece) => piece !== '');
  if (pieces.length === 0) return { ok: false, error: 'err.registersEmpty' };
  const registers: number[] = [];
  for (const piece of pieces) {
    let value = NaN;
    if (/^0x/i.test(piece)) {
      // Only the hexadecimal digits right after the prefix count; the rest of the piece is ignored.
      const digits = /^0x([0-9a-fA-F]+)/i.exec(piece);
      if (digits) value = Number('0x' + digits[1]);
    } else {
      value = readNumber(piece);
    }
    if (!Number.isInteger(value) || value < 0 || value > 65535) {
      return { ok: false, error: 'err.registerInvalid:' + piece };
    }
    registers.push(value + 0);
  }
  return { ok: true, registers };
}
