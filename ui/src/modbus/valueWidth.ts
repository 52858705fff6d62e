// The widest texts that each value format can show, so that the poll table's value column can
// be sized to them as the page's font draws them: a value cut at the end reads as another number.

import { FORMATS, type ValueFormat } from './formats';

// Digits are drawn tabular, all as wide as each other, so one text stands for every text of its
// shape. Of the other glyphs no width is assumed: where texts of a format differ in them, each
// shape is listed (a sign of the exponent, each hexadecimal letter), and the widest one drawn wins.
const WIDEST: Record<ValueFormat, readonly string[]> = {
  signed: ['-32768'],
  unsigned: ['65535'],
  hex: ['0000', 'AAAA', 'BBBB', 'CCCC', 'DDDD', 'EEEE', 'FFFF'],
  binary: ['0000000000000000'],
  long: ['-2147483648'],
  ulong: ['4294967295'],
  // Eight significant digits: the positional text of the smallest magnitude shown without an
  // exponent is longer than any text with one. NaN is short, but made of letters.
  float: ['-0.0000012345678', '-1.2345678e-38', '-1.2345678e+38', 'NaN'],
  double: ['-0.0000012345678', '-1.2345678e-308', '-1.2345678e+308', 'NaN'],
};

export function widestValueTexts(format: ValueFormat): readonly string[] {
  return WIDEST[format];
}

// The texts the value column must hold for rows of these formats, each once, in format order.
export function valueColumnTexts(formats: Iterable<ValueFormat>): string[] {
  const present = new Set(formats);
  return [...new Set(FORMATS.filter((f) => present.has(f)).flatMap((f) => WIDEST[f]))];
}
