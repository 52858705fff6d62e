import { describe, expect, it } from 'vitest';
import { renderFrame } from '../frames/render';
import { bodyLines, bytesBody, bytesLines, rowHeight, type RowMetrics } from './rowSize';

describe('bodyLines', () => {
  it.each<[string, string, number, number | null]>([
    ['a short line', 'abc', 10, 1],
    ['exactly full', '0123456789', 10, 1],
    ['one over', '0123456789a', 10, 2],
    ['spaces at a line end hang', '0123456789    abc', 10, 2],
    ['only spaces left hang on the line', '0123456789    ', 10, 1],
    ['hex pairs break only between pairs', '66 72 61 6d 65', 7, 3],
    ['a word that does not fit starts the next line', 'abcdef ghij', 10, 2],
    ['a later word ending at the edge fits', 'abcd efghi', 10, 1],
    ['a later word one past the edge starts the next line', 'abcd efghij', 10, 2],
    ['a word on a later line ending at the edge fits', 'abcdefgh ij klmnopq', 10, 2],
    ['a word on a later line one past the edge', 'abcdefgh ij klmnopqr', 10, 3],
    ['a word after a broken one ending at the edge fits', 'z'.repeat(12) + ' abcdefg', 10, 2],
    ['a word of exactly two columns takes two lines', 'z'.repeat(20), 10, 2],
    ['a word after one of exactly two columns', 'z'.repeat(20) + ' ab', 10, 3],
    ['a word longer than the column starts its own line and breaks at its end', 'ab ' + 'z'.repeat(25), 10, 4],
    ['words follow the end of a broken word', 'z'.repeat(12) + ' ab cd', 10, 2],
    ['spaces at the start of a paragraph take their room', '    abcdefg', 10, 2],
    ['hyphens and slashes open breaks of their own: measured', 'a-b c/d', 10, null],
    ['brackets and question marks: measured', 'f(x) ok?', 10, null],
    ['a space that fills a line, and the ones after it, stay on it', 'abcdefghi  x', 10, 2],
    ['line breaks start paragraphs', 'ab\ncd\n\nef', 10, 4],
    ['a break at the very end opens no line', 'frame 1\n', 10, 1],
    ['an empty paragraph before the break at the end is a line', 'ab\n\n', 10, 2],
    ['a break alone is one line', '\n', 10, 1],
    ['a long paragraph after a short one', 'ab\n' + 'z'.repeat(15), 10, 3],
    ['unwrapped: one line per paragraph', 'a very long line indeed\nb', Infinity, 2],
    ['other scripts are measured', 'naïve', 10, null],
    ['carriage returns and tabs are measured', 'ok\r\n', 10, null],
    ['tabs are measured', 'a\tb', 10, null],
    ['the empty body is one line', '', 10, 1],
  ])('%s', (_name, text, perLine, lines) => {
    expect(bodyLines(text, perLine)).toBe(lines);
  });
});

describe('lines counted from the bytes', () => {
  const encode = (text: string) => new TextEncoder().encode(text);
  // The lines of the body the row shows, counted from its text; undefined for a JSON body.
  const shownLines = (bytes: Uint8Array, mode: string, perLine: number) => {
    const body = renderFrame({ direction: 'rx', bytes, text: null }, mode);
    return body.kind === 'text' ? bodyLines(body.text, perLine) : undefined;
  };
  const fromBytes = (bytes: Uint8Array, mode: string, perLine: number) => {
    const body = bytesBody(bytes, mode);
    return body === null ? 'text needed' : body === 'measured' ? null : bytesLines(bytes, body, perLine);
  };

  it.each<[string, string | number[], string, number, number | null | 'text needed']>([
    ['hex pairs, three to a line of 8', 'abcdefg', 'hex', 8, 3],
    ['hex pairs in a column narrower than a pair', 'abc', 'hex', 1, 6],
    ['any bytes in hexadecimal', [0x00, 0xff, 0x7b], 'hex', 8, 1],
    ['hex then four spaces then the text', 'frame 1', 'both', 30, 2],
    ['the separator hangs on a full line of hex', 'abc', 'both', 8, 2],
    ['spaces the text starts with join the separator', '   ab', 'both', 11, 2],
    ['a text that starts with a line break', '\nab', 'both', 40, 2],
    ['a break at the very end opens no line', 'frame 1\n', 'ascii', 10, 1],
    ['a break alone after the hex opens none either', '\n', 'both', 10, 1],
    ['lines of the text, unwrapped', 'a\nb\nc', 'ascii', Infinity, 3],
    ['DEL shows as a dot', [0x61, 0x7f, 0x62], 'ascii', 10, 1],
    ['a control byte dots every break', [...encode('ab\ncd\nef'), 1], 'ascii', 10, 1],
    ['more than 15 % controls: hexadecimal', [1, 2, 0x61, 0x62], 'ascii', 5, 2],
    ['a hyphen: measured', 'a-b', 'ascii', 10, null],
    ['a carriage return: measured', 'ok\r\n', 'both', 40, null],
    ['bytes beyond ASCII: only the text tells', [0x61, 0xc3, 0xa9], 'both', 10, 'text needed'],
    ['what may be JSON: only the text tells', ' {"a":1}', 'both', 40, 'text needed'],
    ['JSON among many controls too', [...encode('{"a":"'), 1, 2, 3, 4, 5, 6, 7, 8, ...encode('"}')], 'ascii', 40, 'text needed'],
  ])('%s', (_name, given, mode, perLine, lines) => {
    const bytes = typeof given === 'string' ? encode(given) : Uint8Array.from(given);
    expect(fromBytes(bytes, mode, perLine)).toBe(lines);
    if (lines !== 'text needed') expect(shownLines(bytes, mode, perLine)).toBe(lines);
  });

  it('tells what the shown text tells, for any mix of bytes', () => {
    // A fixed pseudo-random sequence, so a failure is the same on every run.
    let seed = 7;
    const next = (n: number) => {
      seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
      return (seed >>> 16) % n;
    };
    // Words, spaces and breaks mostly, with a few of every other kind of byte.
    const common = [...encode('ab  \n.:_')];
    const rare = [0, 1, 9, 13, 27, 0x7f, 0x2d, 0x7b, 0x5b, 0x22, 0xc3, 0xa9, 0xff];
    const seen = new Set<string>();
    for (let round = 0; round < 4000; round++) {
      const bytes = new Uint8Array(1 + next(120));
      const rareShare = [0, 2, 10, 40][next(4)]!;
      for (let i = 0; i < bytes.length; i++) bytes[i] = next(100) < rareShare ? rare[next(rare.length)]! : common[next(common.length)]!;
      const perLine = next(10) === 0 ? Infinity : 1 + next(60);
      for (const mode of ['both', 'hex', 'ascii']) {
        const told = fromBytes(bytes, mode, perLine);
        seen.add(told === 'text needed' ? told : told === null ? 'measured' : 'counted');
        if (told !== 'text needed') expect(told, `${[...bytes]} ${mode} ${perLine}`).toBe(shownLines(bytes, mode, perLine));
      }
    }
    expect([...seen].sort()).toEqual(['counted', 'measured', 'text needed']);
  });
});

describe('rowHeight', () => {
  // 7 px characters, 15 px lines; rows 400 px wide; "RX" labels narrower than their column.
  const metrics: RowMetrics = {
    charWidth: 7,
    lineHeight: 15,
    rowWidth: 400,
    padBlock: 6,
    labels: { rx: { width: 14, height: 15 }, tx: { width: 70, height: 18 } },
  };
  const all = { wrap: true, showTime: true, showPeer: true };
  it.each<[string, string, string, string | null, typeof all, number | null]>([
    // body column 400 - 96 - 8 - 42 - 8 - 14 * 7 - 8 = 140 px: 20 characters.
    ['fits its column', 'x'.repeat(20), 'rx', '127.0.0.1:5000', all, 21],
    ['wraps to a second line', 'x'.repeat(21), 'rx', '127.0.0.1:5000', all, 36],
    ['a later word ending at the column edge fits', 'x'.repeat(9) + ' ' + 'x'.repeat(10), 'rx', '127.0.0.1:5000', all, 21],
    ['a later word one past the edge wraps', 'x'.repeat(9) + ' ' + 'x'.repeat(11), 'rx', '127.0.0.1:5000', all, 36],
    ['a wider label narrows the body', 'x'.repeat(20), 'tx', '127.0.0.1:5000', all, 36],
    ['no time and no peer widen it', 'x'.repeat(40), 'rx', '127.0.0.1:5000', { wrap: true, showTime: false, showPeer: false }, 21],
    ['unwrapped rows take one line', 'x'.repeat(500), 'rx', null, { ...all, wrap: false }, 21],
    ['unwrapped rows take one line whatever their line breaks', 'first line\nsecond line\n\n', 'rx', null, { ...all, wrap: false }, 21],
    ['a taller label sets the height of a one-line row', 'ok', 'tx', null, all, 24],
    ['a peer in another script is measured', 'ok', 'rx', 'hôte', all, null],
    ['a direction without a label is measured', 'ok', 'info', null, all, null],
  ])('%s', (_name, body, direction, peer, layout, height) => {
    expect(rowHeight(body, direction, peer, layout, metrics)).toBe(height);
  });
});
