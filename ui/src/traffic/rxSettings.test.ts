import { describe, expect, it } from 'vitest';
import { defaultRxSettings, readRxSettings } from './rxSettings';

describe('readRxSettings', () => {
  // Written out, so that a default changed in the module fails here.
  it('gives every default when nothing is stored', () => {
    expect(readRxSettings({})).toStrictEqual({
      mode: 'both',
      wrap: true,
      showTime: true,
      showPeer: true,
      showRx: true,
      showTx: true,
    });
  });

  it.each([
    ['nothing stored', {}, defaultRxSettings],
    ['only the mode', { mode: 'hex' }, { ...defaultRxSettings, mode: 'hex' }],
    ['an array', ['hex'], defaultRxSettings],
    ['not checked, unknown members kept', { wrap: 0, later: 'x' }, { ...defaultRxSettings, wrap: 0, later: 'x' }],
  ])('%s', (_name, stored, expected) => {
    expect(readRxSettings(stored)).toEqual(expected);
  });
});
