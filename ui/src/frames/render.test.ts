import { describe, expect, it } from 'vitest';
import {
  asciiText,
  decodeText,
  exportLines,
  hexText,
  isTextLike,
  jsonTokens,
  prettyJson,
  READINGS_KEPT,
  READINGS_KEPT_CHARS,
  renderFrame,
  type ExportFrame,
} from './render';

const utf8 = (s: string) => Array.from(new TextEncoder().encode(s));
const BOM = [0xef, 0xbb, 0xbf];
// Tables give bytes as numbers; a frame holds them as the typed array the page makes of them.
const u8 = (bytes: readonly number[]) => Uint8Array.from(bytes);

describe('hexText and asciiText', () => {
  it.each([
    [[], '', ''],
    [[1, 3, 255], '01 03 ff', '...'],
    [[0x48, 0x69, 0x20, 0x7e, 0x7f, 0x1f], '48 69 20 7e 7f 1f', 'Hi ~..'],
    [[0xe6, 0xb8, 0xa9], 'e6 b8 a9', '...'],
  ])('%j', (bytes, hex, ascii) => {
    expect(hexText(u8(bytes))).toBe(hex);
    expect(asciiText(u8(bytes))).toBe(ascii);
  });

  it('reads a large frame whole', () => {
    const bytes = Uint8Array.from({ length: 5000 }, (_, i) => i & 0xff);
    const hex = hexText(bytes);
    expect(hex).toHaveLength(5000 * 3 - 1);
    expect(hex.slice(0, 12)).toBe('00 01 02 03 ');
    expect(hex.slice(-8)).toBe('85 86 87');
    expect(asciiText(bytes).slice(30, 36)).toBe('.. !"#');
  });

  it('decodes a large text frame whole, across the slices it is made in', () => {
    const text = Array.from({ length: 1000 }, (_, i) => `line ${i}\n`).join('');
    expect(text.length).toBeGreaterThan(8192);
    expect(decodeText(u8(utf8(text)))).toBe(text);
    expect(decodeText(u8(utf8(`${text}é`)))).toBe(`${text}é`);
  });
});

describe('one frame read in every mode in turn', () => {
  // The readings are kept with the bytes: each mode must still get its own form, whichever came
  // first.
  it.each([
    ['text', utf8('OK\n'), { both: '4f 4b 0a    OK\n', ascii: 'OK\n', hex: '4f 4b 0a' }],
    ['binary', [0, 1, 0x41], { both: '00 01 41', ascii: '00 01 41', hex: '00 01 41' }],
  ])('%s', (_name, bytes, forms) => {
    const frame = { direction: 'rx' as const, bytes: u8(bytes), text: null };
    for (const mode of ['both', 'ascii', 'hex', 'both', 'hex', 'ascii'] as const) {
      expect(renderFrame(frame, mode)).toEqual({ kind: 'text', text: forms[mode] });
    }
  });
});

describe('a frame read again after newer frames took the place of its readings', () => {
  it.each([
    ['text', utf8('OK\n'), { both: '4f 4b 0a    OK\n', ascii: 'OK\n', hex: '4f 4b 0a' }],
    ['JSON', utf8('[1]'), { both: '[\n  1\n]', ascii: '[\n  1\n]', hex: '5b 31 5d' }],
  ])('%s', (_name, bytes, forms) => {
    const frame = { direction: 'rx' as const, bytes: u8(bytes), text: null };
    const shown = (mode: 'both' | 'ascii' | 'hex') => renderFrame(frame, mode).text;
    expect(shown('both')).toBe(forms.both);
    for (let i = 0; i <= READINGS_KEPT; i++) renderFrame({ ...frame, bytes: u8([i & 0xff, i >> 8]) }, 'both');
    // One large frame fills the bound on characters by itself.
    hexText(new Uint8Array(READINGS_KEPT_CHARS / 2));
    for (const mode of ['ascii', 'hex', 'both'] as const) expect(shown(mode)).toBe(forms[mode]);
  });
});

describe('isTextLike', () => {
  // n printable letters followed by m control bytes
  const mix = (printable: number, control: number) => [
    ...Array<number>(printable).fill(0x41),
    ...Array<number>(control).fill(0x01),
  ];
  it.each([
    ['empty', [], false],
    ['17 of 20 printable', mix(17, 3), true],
    ['16 of 19 printable', mix(16, 3), false],
    ['tab, line feed and carriage return count as printable', utf8('a\tb\r\n'), true],
    ['DEL is not printable', [0x7f, 0x7f, 0x7f], false],
    ['a byte-order mark alone', BOM, false],
    ['a byte-order mark is not counted', [...BOM, ...mix(17, 3)], true],
    ['code points, not bytes: 9 Chinese characters and one NUL', [...utf8('温度温度温度温度温'), 0], true],
    // Each takes two UTF-16 units: counted by units, five of them would outweigh the NUL.
    ['a character beyond 16 bits counts once: 5 emoji and one NUL', [...utf8('😀'.repeat(5)), 0], false],
    ['6 emoji and one NUL', [...utf8('😀'.repeat(6)), 0], true],
    ['malformed UTF-8', [0x41, 0xff, 0x42], false],
    ['truncated sequence', [0x41, 0xe6, 0xb8], false],
    ['NUL bytes only', [0, 1, 2], false],
  ])('%s', (_name, bytes, expected) => {
    expect(isTextLike(u8(bytes))).toBe(expected);
  });
});

describe('decodeText', () => {
  it.each([
    ['empty', [], ''],
    ['plain text keeps tabs and line ends', utf8('a\tb\r\nc'), 'a\tb\r\nc'],
    ['UTF-8 text', utf8('温度 21.5'), '温度 21.5'],
    ['DEL becomes a dot in decoded text', [0x41, 0x7f, 0x42], 'A.B'],
    ['the byte-order mark is dropped', [...BOM, 0x4f, 0x4b], 'OK'],
    ['a control character gives the byte-wise form', [...utf8('温度 21.5 度'), 0], '...... 21.5 ....'],
    ['malformed UTF-8 gives the byte-wise form', [0x4f, 0xff, 0x4b], 'O.K'],
  ])('%s', (_name, bytes, expected) => {
    expect(decodeText(u8(bytes))).toBe(expected);
  });
});

describe('prettyJson', () => {
  it.each([
    ['an array', '[1,2]', '[\n  1,\n  2\n]'],
    ['nested, with white space around', '  {"a":{"b":[true,null]},"c":"x"} ', '{\n  "a": {\n    "b": [\n      true,\n      null\n    ]\n  },\n  "c": "x"\n}'],
    ['empty containers', '{"a":{ },"b":[ ]}', '{\n  "a": {},\n  "b": []\n}'],
    ['empty object alone', '{}', '{}'],
    // Digits as sent: a re-parsed value would print 1.5, 12345678901234568000 and Infinity.
    ['numbers keep their digits', '{"t":1.50,"id":12345678901234567890,"e":1e400,"n":-0}', '{\n  "t": 1.50,\n  "id": 12345678901234567890,\n  "e": 1e400,\n  "n": -0\n}'],
    ['strings keep their escapes and structure characters', '{"k":"a\\"b,{c}:\\u0041"}', '{\n  "k": "a\\"b,{c}:\\u0041"\n}'],
    // Where a string ends: an escaped backslash before the quote closes it, an escaped quote
    // does not, and a string may end the text's last container.
    ['a string ending in an escaped backslash', '{"p":"C:\\\\","q":1}', '{\n  "p": "C:\\\\",\n  "q": 1\n}'],
    ['escapes only, then an escaped quote last', '["\\\\\\"","\\\\",""]', '[\n  "\\\\\\"",\n  "\\\\",\n  ""\n]'],
    ['an escaped key and an escape naming a quote', '{"\\"k\\\\":"\\u0022]"}', '{\n  "\\"k\\\\": "\\u0022]"\n}'],
    ['a key given twice stays twice', '{"a":1,"a":2}', '{\n  "a": 1,\n  "a": 2\n}'],
    ['a number alone', '123', null],
    ['a string alone', '"x"', null],
    ['trailing comma', '[1,]', null],
    ['single quotes', "{'a':1}", null],
    ['not JSON', '{oops', null],
  ])('%s', (_name, text, expected) => {
    expect(prettyJson(text)).toBe(expected);
  });
});

describe('jsonTokens', () => {
  it('splits a pretty text into tokens that join back to it', () => {
    const text = '{\n  "a" : "x\\"y",\n  "n": -1.5e+3,\n  "ok": [true, null, falsey]\n}';
    const tokens = jsonTokens(text);
    expect(tokens.map((t) => t.text).join('')).toBe(text);
    expect(tokens.filter((t) => t.kind !== 'plain')).toEqual([
      { kind: 'key', text: '"a" :' },
      { kind: 'string', text: '"x\\"y"' },
      { kind: 'key', text: '"n":' },
      { kind: 'number', text: '-1.5e+3' },
      { kind: 'key', text: '"ok":' },
      { kind: 'literal', text: 'true' },
      { kind: 'literal', text: 'null' },
    ]);
    expect(tokens.some((t) => t.kind === 'plain' && t.text === '')).toBe(false);
  });
});

describe('renderFrame', () => {
  const frame = (bytes: number[], text: string | null = null) => ({ direction: 'rx' as const, bytes: u8(bytes), text });
  it.each([
    ['text-like, both', frame([0x48, 0x69]), 'both', { kind: 'text', text: '48 69    Hi' }],
    ['text-like, hex', frame([0x48, 0x69]), 'hex', { kind: 'text', text: '48 69' }],
    ['text-like, ascii', frame([0x48, 0x69]), 'ascii', { kind: 'text', text: 'Hi' }],
    ['an unknown mode is both', frame([0x48, 0x69]), 'weird', { kind: 'text', text: '48 69    Hi' }],
    ['binary, ascii', frame([0, 1, 2]), 'ascii', { kind: 'text', text: '00 01 02' }],
    ['binary, both', frame([0, 1, 2]), 'both', { kind: 'text', text: '00 01 02' }],
    ['byte-order mark alone', frame(BOM), 'ascii', { kind: 'text', text: 'ef bb bf' }],
    ['text-like with NUL, both', frame([...utf8('温度 21.5 度'), 0]), 'both', {
      kind: 'text',
      text: `${hexText(u8([...utf8('温度 21.5 度'), 0]))}    ...... 21.5 ....`,
    }],
    ['no bytes shows the text', frame([], '已连接'), 'hex', { kind: 'text', text: '已连接' }],
    ['no bytes and no text', frame([]), 'both', { kind: 'text', text: '' }],
    ['bytes hide the text', frame([0x48, 0x69], 'desc'), 'ascii', { kind: 'text', text: 'Hi' }],
    ['JSON with its text as heading', frame(utf8('[1,2]'), 'topic · QoS 0'), 'both', {
      kind: 'json',
      text: '[\n  1,\n  2\n]',
      heading: 'topic · QoS 0',
    }],
    ['JSON without text', frame(utf8('{"a":1}')), 'ascii', { kind: 'json', text: '{\n  "a": 1\n}', heading: '' }],
    ['JSON in hex mode is hex', frame(utf8('[1]')), 'hex', { kind: 'text', text: '5b 31 5d' }],
    ['JSON with a malformed byte in a string', frame([...utf8('{"a":"'), 0xff, ...utf8('"}')]), 'both', {
      kind: 'json',
      text: '{\n  "a": "."\n}',
      heading: '',
    }],
    ['markup stays text', frame(utf8('<img src=x onerror=alert(1)>')), 'ascii', {
      kind: 'text',
      text: '<img src=x onerror=alert(1)>',
    }],
  ])('%s', (_name, f, mode, expected) => {
    expect(renderFrame(f, mode)).toEqual(expected);
  });
});

describe('exportLines', () => {
  const f = (over: Partial<ExportFrame>): ExportFrame => ({
    ts: '08:15:02.007',
    direction: 'rx',
    bytes: u8([]),
    text: null,
    peer: null,
    ...over,
  });
  const label = (d: string) => d.toUpperCase();
  it.each([
    ['bytes and peer', [f({ bytes: u8([1, 255]), peer: '127.0.0.1:5000' })], '08:15:02.007  RX  01 ff  127.0.0.1:5000'],
    ['no bytes gives four spaces before the text', [f({ direction: 'info', text: '已连接' })], '08:15:02.007  INFO    已连接'],
    ['nothing but time and label', [f({ direction: 'error' })], '08:15:02.007  ERROR'],
    ['a text ending in spaces loses them at the end of the line', [f({ text: 'x  ' })], '08:15:02.007  RX    x'],
    ['but keeps them when a peer follows', [f({ text: 'x  ', peer: 'p' })], '08:15:02.007  RX    x    p'],
    ['bytes with a text', [f({ direction: 'tx', bytes: u8([0x41]), text: 'read 1' })], '08:15:02.007  TX  41  read 1'],
    ['lines joined by LF, none after the last', [f({ text: 'a' }), f({ text: 'b\nc' })], '08:15:02.007  RX    a\n08:15:02.007  RX    b\nc'],
    ['no frames', [], ''],
  ])('%s', (_name, frames, expected) => {
    expect(exportLines(frames, label)).toBe(expected);
  });
});
