import { describe, expect, it } from 'vitest';
import { heightTable } from './rowHeights';

describe('heightTable', () => {
  it('gives a layout the same table again, so a log shown anew finds the heights worked out before', () => {
    const frame = { seq: 0 };
    heightTable('en|wide|both').set(frame, 28);
    expect(heightTable('en|wide|both').get(frame)).toBe(28);
    // Another layout, another frame of the same number (each tab numbers from 0): nothing shared.
    expect(heightTable('en|narrow|both').get(frame)).toBeUndefined();
    expect(heightTable('en|wide|both').get({ seq: 0 })).toBeUndefined();
  });

  it('keeps the four newest layouts, each brought forward by its use', () => {
    const frame = {};
    heightTable('a').set(frame, 1);
    heightTable('b').set(frame, 2);
    heightTable('c').set(frame, 3);
    heightTable('d').set(frame, 4);
    heightTable('a');
    heightTable('e').set(frame, 5);
    expect([...'acde'].map((k) => heightTable(k).get(frame))).toEqual([1, 3, 4, 5]);
    expect(heightTable('b').get(frame)).toBeUndefined();
  });
});
