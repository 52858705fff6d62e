import { describe, expect, test } from 'vitest';

import { allCases } from './formats.cases';
import { registerWidth, FORMATS } from './formats';

describe('value formats', () => {
  test.each(allCases())('$name', ({ actual, expected }) => {
    expect(actual()).toEqual(expected);
  });

  test('widths follow the format table', () => {
    expect(FORMATS.map(registerWidth)).toEqual([1, 1, 1, 1, 2, 2, 2, 4]);
  });
});
