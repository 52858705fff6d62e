import { describe, expect, it } from 'vitest';
import { defaultRxSettings, readRxSettings } from './rxSettings';

describe('readRxSettings', () => {
  it.each([
    ['nothing stored', {}, defaultRxSettings],
    ['only the mode', { mode: 'hex' }, { ...defaultRxSettings, mode: 'hex' }],
    ['an array', ['hex'], defaultRxSettings],
    ['not checked, unknown members kept', { wrap: 0, later: 'x' }, { ...defaultRxSettings, wrap: 0, later: 'x' }],
  ])('%s', (_name, stored, expected) => {
    expect(readRxSettings(stored)).toEqual(expected);
  });
});
