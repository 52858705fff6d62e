import { describe, expect, it } from 'vitest';
import { defaultTxSettings, readTxSettings, repeatMsOf, withSuffix } from './txSettings';

describe('withSuffix', () => {
  it.each([
    ['AT', 'ascii', 'crlf', 'AT\\r\\n'],
    [' AT ', 'ascii', 'cr', ' AT \\r'],
    ['AT', 'ascii', 'lf', 'AT\\n'],
    ['AT', 'ascii', 'other', 'AT\\r\\n'],
    [' AT ', 'ascii', 'none', ' AT '],
    [' 01 02 ', 'hex', 'lf', '01 02 0A'],
    ['01', 'hex', 'cr', '01 0D'],
    ['01', 'hex', 'crlf', '01 0D 0A'],
    ['', 'hex', 'cr', '0D'],
    ['  \n', 'hex', 'crlf', '0D 0A'],
    [' 01 ', 'hex', 'none', ' 01 '],
    ['', 'ascii', 'none', ''],
    [' 01 ', 'weird', 'lf', '01 0A'],
  ])('%j in %s with %s', (text, mode, suffix, expected) => {
    expect(withSuffix(text, mode, suffix)).toBe(expected);
  });
});

describe('readTxSettings', () => {
  // Written out, so that a default changed in the module fails here.
  it('gives every default when nothing is stored', () => {
    expect(readTxSettings({})).toStrictEqual({
      mode: 'hex',
      suffix: 'none',
      appendCrc: false,
      clearAfter: false,
      repeatMs: 1000,
    });
  });

  it.each([
    ['nothing stored', {}, defaultTxSettings],
    ['an array', [1, 2], defaultTxSettings],
    ['members laid over the defaults', { mode: 'ascii', suffix: 'lf' }, { ...defaultTxSettings, mode: 'ascii', suffix: 'lf' }],
    ['an interval as text', { repeatMs: '50' }, { ...defaultTxSettings, repeatMs: 50 }],
    ['an interval below 20', { repeatMs: 10 }, defaultTxSettings],
    ['an interval just below 20', { repeatMs: 19 }, defaultTxSettings],
    ['an interval of 20', { repeatMs: 20 }, { ...defaultTxSettings, repeatMs: 20 }],
    ['an interval just above 20', { repeatMs: 21 }, { ...defaultTxSettings, repeatMs: 21 }],
    ['an interval that is not a number', { repeatMs: 'soon' }, defaultTxSettings],
    ['an interval of null', { repeatMs: null }, defaultTxSettings],
    ['unknown members are kept', { extra: 1 }, { ...defaultTxSettings, extra: 1 }],
  ])('%s', (_name, stored, expected) => {
    expect(readTxSettings(stored)).toEqual(expected);
  });
});

describe('repeatMsOf', () => {
  it.each([
    ['5', 20],
    ['', 20],
    ['0', 20],
    ['abc', 20],
    ['20', 20],
    ['250', 250],
  ])('%j', (text, expected) => {
    expect(repeatMsOf(text)).toBe(expected);
  });
});
