// The value-format tables as data, so that the same cases run under Vitest and, bundled on their
// own, inside the real window's script engine (whose Number, toPrecision and regular expressions
// are not Node's).

import {
  decodeRegisters,
  encodeValue,
  floatText,
  ORDERS,
  parseRegisterList,
  parseWholeNumber,
  readNumber,
  reorderBytes,
  type ValueFormat,
  type WholeFormat,
  type WordOrder,
} from './formats';

// Registers written as hexadecimal words, "FFFF FFFE".
export function regs(text: string): number[] {
  return text.split(' ').map((word) => Number('0x' + word));
}

export interface Case {
  name: string;
  actual: () => unknown;
  expected: unknown;
}

type Order = WordOrder | 'any';
const ordersOf = (order: Order): readonly WordOrder[] => (order === 'any' ? ORDERS : [order]);

// registers, format, order, text
export const decodeTable: [string, ValueFormat, Order, string][] = [
  ['FFFF', 'signed', 'any', '-1'],
  ['8000', 'signed', 'any', '-32768'],
  ['7FFF', 'signed', 'any', '32767'],
  ['FFFF', 'unsigned', 'any', '65535'],
  ['00FF', 'hex', 'any', '00FF'],
  ['ABCD', 'hex', 'any', 'ABCD'],
  ['0005', 'binary', 'any', '0000000000000101'],
  ['FFFF FFFE', 'long', 'ABCD', '-2'],
  ['FFFE FFFF', 'long', 'CDAB', '-2'],
  ['FFFF FEFF', 'long', 'BADC', '-2'],
  ['FEFF FFFF', 'long', 'DCBA', '-2'],
  ['8000 0000', 'long', 'ABCD', '-2147483648'],
  ['1234 5678', 'ulong', 'ABCD', '305419896'],
  ['5678 1234', 'ulong', 'CDAB', '305419896'],
  ['3412 7856', 'ulong', 'BADC', '305419896'],
  ['7856 3412', 'ulong', 'DCBA', '305419896'],
  ['FFFF FFFF', 'ulong', 'ABCD', '4294967295'],
  ['3F80 0000', 'float', 'ABCD', '1'],
  ['0000 3F80', 'float', 'CDAB', '1'],
  ['803F 0000', 'float', 'BADC', '1'],
  ['0000 803F', 'float', 'DCBA', '1'],
  ['4049 0FDB', 'float', 'ABCD', '3.1415927'],
  ['3DCC CCCD', 'float', 'ABCD', '0.1'],
  ['42F6 E979', 'float', 'ABCD', '123.456'],
  ['4CBE BC20', 'float', 'ABCD', '1.0000000e+8'],
  ['3421 0FB0', 'float', 'ABCD', '1.5000001e-7'],
  ['7F80 0000', 'float', 'ABCD', 'NaN'],
  ['FF80 0000', 'float', 'ABCD', 'NaN'],
  ['7FC0 0000', 'float', 'ABCD', 'NaN'],
  ['8000 0000', 'float', 'ABCD', '0'],
  ['BFC0 0000', 'float', 'ABCD', '-1.5'],
  ['3FF0 0000 0000 0000', 'double', 'ABCD', '1'],
  ['0000 3FF0 0000 0000', 'double', 'CDAB', '1'],
  ['F03F 0000 0000 0000', 'double', 'BADC', '1'],
  ['0000 0000 0000 F03F', 'double', 'DCBA', '1'],
  // Words w0 w1 w2 w3 of pi stand as w1 w0 w3 w2 in CDAB, not reversed.
  ['4009 21FB 5444 2D18', 'double', 'ABCD', '3.1415927'],
  ['21FB 4009 2D18 5444', 'double', 'CDAB', '3.1415927'],
  ['2D18 5444 21FB 4009', 'double', 'CDAB', '8.6191995e+97'],
  ['7FF0 0000 0000 0000', 'double', 'ABCD', 'NaN'],
  ['3F80', 'float', 'any', '\u2014'],
  ['3FF0 0000 0000', 'double', 'any', '\u2014'],
  ['3F80 0000 1234', 'float', 'ABCD', '1'],
];

// typed text, format, order, registers or null
export const encodeTable: [string, ValueFormat, Order, string | null][] = [
  ['-1', 'signed', 'any', 'FFFF'],
  ['-32768', 'signed', 'any', '8000'],
  ['-0', 'signed', 'any', '0000'],
  ['0x1F', 'unsigned', 'any', '001F'],
  ['0b101', 'unsigned', 'any', '0005'],
  ['+5', 'unsigned', 'any', '0005'],
  ['  12  ', 'unsigned', 'any', '000C'],
  ['ff', 'hex', 'any', '00FF'],
  ['0x10', 'binary', 'any', '0010'],
  ['101', 'binary', 'any', '0005'],
  ['10', 'hex', 'any', '0010'],
  ['0b101', 'hex', 'any', 'B101'],
  ['-1', 'hex', 'any', null],
  ['2', 'binary', 'any', null],
  ['70000', 'unsigned', 'any', null],
  ['0x8000', 'signed', 'any', null],
  ['0xFFFF', 'signed', 'any', null],
  ['-0x1', 'signed', 'any', null],
  ['5.0', 'unsigned', 'any', null],
  ['1e3', 'unsigned', 'any', null],
  ['0o17', 'unsigned', 'any', null],
  ['12abc', 'unsigned', 'any', null],
  ['0x', 'unsigned', 'any', null],
  ['', 'unsigned', 'any', null],
  ['   ', 'float', 'any', null],
  ['-2', 'long', 'ABCD', 'FFFF FFFE'],
  ['-2', 'long', 'CDAB', 'FFFE FFFF'],
  ['-2', 'long', 'BADC', 'FFFF FEFF'],
  ['-2', 'long', 'DCBA', 'FEFF FFFF'],
  ['5.0', 'long', 'ABCD', null],
  ['0xFFFFFFFF', 'long', 'ABCD', null],
  ['0xFFFFFFFF', 'ulong', 'ABCD', 'FFFF FFFF'],
  ['4294967296', 'ulong', 'ABCD', null],
  ['305419896', 'ulong', 'CDAB', '5678 1234'],
  ['1.5', 'float', 'ABCD', '3FC0 0000'],
  ['1.5', 'float', 'CDAB', '0000 3FC0'],
  ['1.5', 'float', 'BADC', 'C03F 0000'],
  ['1.5', 'float', 'DCBA', '0000 C03F'],
  ['5.0', 'float', 'ABCD', '40A0 0000'],
  ['.5', 'float', 'ABCD', '3F00 0000'],
  ['5.', 'float', 'ABCD', '40A0 0000'],
  ['0o17', 'float', 'ABCD', '4170 0000'],
  [' \u00a02\u00a0', 'float', 'ABCD', '4000 0000'],
  ['1e39', 'float', 'ABCD', '7F80 0000'],
  ['-1e39', 'float', 'ABCD', 'FF80 0000'],
  ['abc', 'float', 'any', null],
  ['1.5e', 'float', 'any', null],
  ['1,5', 'float', 'any', null],
  ['Infinity', 'float', 'any', null],
  ['Infinity', 'double', 'any', null],
  ['-Infinity', 'double', 'any', null],
  ['1e309', 'double', 'any', null],
  ['-1.5', 'double', 'ABCD', 'BFF8 0000 0000 0000'],
  ['-1.5', 'double', 'BADC', 'F8BF 0000 0000 0000'],
  ['-1.5', 'double', 'CDAB', '0000 BFF8 0000 0000'],
  ['-1.5', 'double', 'DCBA', '0000 0000 0000 F8BF'],
  ['3.141592653589793', 'double', 'CDAB', '21FB 4009 2D18 5444'],
];

// A value typed in each format comes back as the same text under every word order.
export const roundTripTable: [ValueFormat, string][] = [
  ['signed', '-1234'],
  ['unsigned', '54321'],
  ['hex', 'BEEF'],
  ['binary', '1010000000000101'],
  ['long', '-123456789'],
  ['ulong', '4000000000'],
  ['float', '-3.1415927'],
  ['double', '2.5000000e-300'],
];

// text, format, value or null
export const wholeNumberTable: [string, WholeFormat, number | null][] = [
  ['+5', 'unsigned', 5],
  ['-32768', 'signed', -32768],
  ['-32769', 'signed', null],
  ['32767', 'signed', 32767],
  ['0xFFFF', 'unsigned', 65535],
  ['0XfF', 'unsigned', 255],
  ['0b11', 'signed', 3],
  ['0B11', 'long', 3],
  ['ff', 'hex', 255],
  ['0xff', 'hex', 255],
  ['0b101', 'hex', 0xb101],
  ['0x10', 'binary', 16],
  ['-1', 'hex', null],
  ['+1', 'binary', null],
  ['-2147483648', 'long', -2147483648],
  ['2147483648', 'long', null],
  ['4294967295', 'ulong', 4294967295],
  ['-1', 'ulong', null],
  ['007', 'unsigned', 7],
  ['1 2', 'unsigned', null],
  ['1e2', 'unsigned', null],
  ['\u0661', 'unsigned', null],
  ['', 'unsigned', null],
  ['0x', 'hex', null],
  ['0b', 'binary', null],
];

// a finite number and its text
export const floatTextTable: [number, string][] = [
  [1, '1'],
  [0, '0'],
  [-0, '0'],
  [0.1, '0.1'],
  [Math.PI, '3.1415927'],
  [123.456, '123.456'],
  [0.000001, '0.000001'],
  [0.00000125, '0.00000125'],
  [0.0000001, '1.0000000e-7'],
  [-2.5e-7, '-2.5000000e-7'],
  [12345678, '12345678'],
  [12345678.9, '12345679'],
  [1e8, '1.0000000e+8'],
  [99999999.5, '1.0000000e+8'],
  [1.5e300, '1.5000000e+300'],
  [5e-324, '4.9406565e-324'],
  // Exact halves go to the larger magnitude, on both sides of zero.
  [12345678.5, '12345679'],
  [-12345678.5, '-12345679'],
  [1234567.25, '1234567.3'],
  [-1234567.25, '-1234567.3'],
  [123456785, '1.2345679e+8'],
  [-123456785, '-1.2345679e+8'],
  [0.5, '0.5'],
];

// text, result: registers or the error text
export const registerListTable: [string, number[] | string][] = [
  ['1, 2\uFF0C0x10  7', [1, 2, 16, 7]],
  ['1,,2', [1, 2]],
  ['1\n2\t3\u30004\u00a05', [1, 2, 3, 4, 5]],
  ['  7  ', [7]],
  ['1,1', [1, 1]],
  ['1e3', [1000]],
  ['1.0', [1]],
  ['0x1G', [1]],
  ['0XfFfF', [65535]],
  ['0b11 0o7', [3, 7]],
  ['65535', [65535]],
  ['', 'err.registersEmpty'],
  [' ,\uFF0C \n', 'err.registersEmpty'],
  ['0x', 'err.registerInvalid:0x'],
  ['65536', 'err.registerInvalid:65536'],
  ['1.5', 'err.registerInvalid:1.5'],
  ['-1', 'err.registerInvalid:-1'],
  ['Infinity', 'err.registerInvalid:Infinity'],
  ['1, x, 2, y', 'err.registerInvalid:x'],
  ['12px', 'err.registerInvalid:12px'],
];

// text and what it reads as (NaN when it is no number)
export const numberTextTable: [string, number][] = [
  ['12', 12],
  [' -1.5 ', -1.5],
  ['.5', 0.5],
  ['5.', 5],
  ['2e-3', 0.002],
  ['2E+3', 2000],
  ['0x1f', 31],
  ['0O17', 15],
  ['0b101', 5],
  ['+Infinity', Infinity],
  ['-Infinity', -Infinity],
  ['', 0],
  ['   ', 0],
  ['.', NaN],
  ['e5', NaN],
  ['1e', NaN],
  ['-0x10', NaN],
  ['0x', NaN],
  ['0b102', NaN],
  ['1 2', NaN],
  ['12px', NaN],
  ['1_000', NaN],
  ['infinity', NaN],
  ['\u0661', NaN],
];

// bytes and order, reordered bytes
export const reorderTable: [WordOrder, number[]][] = [
  ['ABCD', [1, 2, 3, 4, 5, 6, 7, 8]],
  ['CDAB', [3, 4, 1, 2, 7, 8, 5, 6]],
  ['BADC', [2, 1, 4, 3, 6, 5, 8, 7]],
  ['DCBA', [8, 7, 6, 5, 4, 3, 2, 1]],
];

const hexWords = (registers: number[] | null) =>
  registers === null ? null : registers.map((r) => r.toString(16).toUpperCase().padStart(4, '0')).join(' ');

const sameNumber = (value: number) => (Number.isNaN(value) ? 'NaN' : Object.is(value, -0) ? 0 : value);

export function allCases(): Case[] {
  const cases: Case[] = [];
  for (const [registers, format, order, text] of decodeTable) {
    for (const o of ordersOf(order)) {
      cases.push({
        name: `decode ${registers} ${format} ${o}`,
        actual: () => decodeRegisters(regs(registers), format, o),
        expected: text,
      });
    }
  }
  for (const [text, format, order, registers] of encodeTable) {
    for (const o of ordersOf(order)) {
      cases.push({
        name: `encode ${JSON.stringify(text)} ${format} ${o}`,
        actual: () => hexWords(encodeValue(text, format, o)),
        expected: registers,
      });
    }
  }
  for (const [format, text] of roundTripTable) {
    for (const o of ORDERS) {
      cases.push({
        name: `round trip ${text} ${format} ${o}`,
        actual: () => decodeRegisters(encodeValue(text, format, o) ?? [], format, o),
        expected: text,
      });
    }
  }
  for (const [text, format, value] of wholeNumberTable) {
    cases.push({
      name: `whole number ${JSON.stringify(text)} ${format}`,
      actual: () => parseWholeNumber(text, format),
      expected: value,
    });
  }
  for (const [x, text] of floatTextTable) {
    cases.push({ name: `float text ${x}`, actual: () => floatText(x), expected: text });
  }
  for (const [text, result] of registerListTable) {
    cases.push({
      name: `register list ${JSON.stringify(text)}`,
      actual: () => parseRegisterList(text),
      expected:
        typeof result === 'string' ? { ok: false, error: result } : { ok: true, registers: result },
    });
  }
  for (const [text, value] of numberTextTable) {
    cases.push({
      name: `number text ${JSON.stringify(text)}`,
      actual: () => sameNumber(readNumber(text)),
      expected: sameNumber(value),
    });
  }
  for (const [order, bytes] of reorderTable) {
    cases.push({
      name: `reorder ${order}`,
      actual: () => [reorderBytes([1, 2, 3, 4, 5, 6, 7, 8], order), reorderBytes([1, 2, 3, 4], order)],
      expected: [bytes, order === 'DCBA' ? [4, 3, 2, 1] : bytes.slice(0, 4)],
    });
  }
  return cases;
}

// What the window runs: the cases whose result differs, with both values as JSON.
export function failingCases(): { name: string; actual: string; expected: string }[] {
  return allCases()
    .map((c) => ({ name: c.name, actual: JSON.stringify(c.actual()), expected: JSON.stringify(c.expected) }))
    .filter((c) => c.actual !== c.expected);
}
