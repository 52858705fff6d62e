import { describe, expect, test } from 'vitest';

import { decodeRegisters, FORMATS, registerWidth, type ValueFormat } from './formats';
import { valueColumnTexts, widestValueTexts } from './valueWidth';

// The widest values of each format (registers in ABCD order) and the text each shows.
const WIDEST_VALUES: [ValueFormat, number[], string][] = [
  ['signed', [0x8000], '-32768'],
  ['unsigned', [0xffff], '65535'],
  ['hex', [0x0000], '0000'],
  ['hex', [0xaaaa], 'AAAA'],
  ['hex', [0xbbbb], 'BBBB'],
  ['hex', [0xcccc], 'CCCC'],
  ['hex', [0xdddd], 'DDDD'],
  ['hex', [0xeeee], 'EEEE'],
  ['hex', [0xffff], 'FFFF'],
  ['binary', [0x0000], '0000000000000000'],
  ['long', [0x8000, 0x0000], '-2147483648'],
  ['ulong', [0xffff, 0xffff], '4294967295'],
  ['float', [0xb5a5, 0xb36d], '-0.0000012345678'],
  ['float', [0x8086, 0x6eba], '-1.2345678e-38'],
  ['float', [0xfeb9, 0xc1d2], '-1.2345678e+38'],
  ['float', [0x7fc0, 0x0000], 'NaN'],
  ['double', [0xbeb4, 0xb66d, 0xa6c0, 0xb2a4], '-0.0000012345678'],
  ['double', [0x8008, 0xe0a3, 0x97dc, 0xcd9c], '-1.2345678e-308'],
  ['double', [0xffe5, 0xf9dd, 0x83f0, 0xe3fa], '-1.2345678e+308'],
  ['double', [0xfff0, 0x0000, 0x0000, 0x0000], 'NaN'],
];

const isDigit = (c: string) => c >= '0' && c <= '9';

// Whether a text is drawn no wider than the widest of `widest` in every font whose digits are
// all of one width: either one widest text has at least its digits and every other glyph it
// has, or each of its glyphs, repeated as often as the text is long, is a widest text.
function covered(text: string, widest: readonly string[]): boolean {
  const glyphs = [...text];
  const others = glyphs.filter((c) => !isDigit(c));
  const digits = glyphs.length - others.length;
  const byOne = widest.some((w) => {
    const left = [...w].filter((c) => !isDigit(c));
    if (w.length - left.length < digits) return false;
    return others.every((c) => {
      const i = left.indexOf(c);
      if (i < 0) return false;
      left.splice(i, 1);
      return true;
    });
  });
  return byOne || glyphs.every((c) => widest.includes((isDigit(c) ? '0' : c).repeat(glyphs.length)));
}

// A fixed sequence of 16-bit words, so that every run tries the same values.
function* words(count: number): Generator<number> {
  let x = 0x2545f491;
  for (let i = 0; i < count; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    yield x & 0xffff;
  }
}

function registersOf(value: number, format: 'float' | 'double'): number[] {
  const view = new DataView(new ArrayBuffer(registerWidth(format) * 2));
  if (format === 'float') view.setFloat32(0, value);
  else view.setFloat64(0, value);
  return Array.from({ length: view.byteLength / 2 }, (_, i) => view.getUint16(2 * i));
}

// The texts a format shows for a set of registers that holds its extremes and edges: every
// value of a 16-bit format; for the wider ones the edges of the whole numbers, the magnitudes
// where the float text changes notation or its exponent gains a digit, and many values drawn.
function shownTexts(format: ValueFormat): string[] {
  const width = registerWidth(format);
  const sets: number[][] = [];
  if (width === 1) {
    for (let v = 0; v <= 0xffff; v++) sets.push([v]);
  } else {
    const edges = [0x0000, 0x0001, 0x7fff, 0x8000, 0x8001, 0xfffe, 0xffff];
    for (const hi of edges) for (const lo of edges) sets.push([hi, lo, lo, lo].slice(0, width));
    if (format === 'float' || format === 'double') {
      const magnitudes = [1e-7, 1e-6, 1e-5, 0.1, 1, 1e7, 1e8, 1e9, 1e-38, 1e-40, 1e-45, 1e38, 3.4e38];
      if (format === 'double') magnitudes.push(1e-99, 1e-100, 1e99, 1e100, 1e-308, 5e-324, 1e308);
      for (const m of magnitudes) {
        for (const x of [m, m * 0.99999999, m * 1.2345678, m * 9.8765432]) {
          sets.push(registersOf(x, format), registersOf(-x, format));
        }
      }
    }
    const drawn = [...words(width * 50000)];
    for (let i = 0; i < drawn.length; i += width) sets.push(drawn.slice(i, i + width));
  }
  return sets.map((registers) => decodeRegisters(registers, format, 'ABCD'));
}

describe('widest value texts', () => {
  test.each(WIDEST_VALUES)('%s %j shows %s, one of its widest texts', (format, registers, text) => {
    expect(decodeRegisters(registers, format, 'ABCD')).toBe(text);
    expect(widestValueTexts(format)).toContain(text);
  });

  test.each(FORMATS)('%s: every widest text is one the format shows', (format) => {
    const shown = WIDEST_VALUES.filter(([f]) => f === format).map(([, , text]) => text);
    expect([...widestValueTexts(format)].sort()).toEqual([...new Set(shown)].sort());
  });

  test.each(FORMATS)('%s: no text it shows is wider than its widest texts', (format) => {
    const widest = widestValueTexts(format);
    const wider = [...new Set(shownTexts(format))].filter((text) => !covered(text, widest));
    expect(wider).toEqual([]);
  });
});

describe('the value column of a table', () => {
  test.each<[ValueFormat[], string[]]>([
    [[], []],
    [['unsigned', 'unsigned', 'unsigned'], ['65535']],
    [['float', 'signed', 'float'], ['-32768', '-0.0000012345678', '-1.2345678e-38', '-1.2345678e+38', 'NaN']],
    // Float and double share their positional text and NaN; each is held once.
    [
      ['double', 'float'],
      ['-0.0000012345678', '-1.2345678e-38', '-1.2345678e+38', 'NaN', '-1.2345678e-308', '-1.2345678e+308'],
    ],
  ])('rows of %j hold %j', (formats, texts) => {
    expect(valueColumnTexts(formats)).toEqual(texts);
  });
});
