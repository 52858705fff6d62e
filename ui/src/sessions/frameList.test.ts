import { describe, expect, it } from 'vitest';
import { FrameList } from './frameList';

const range = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => from + i);

describe('a frame list', () => {
  // Each step appends a batch to one of the lists made so far (the newest, or an older one, as a
  // state updater run twice does); every list must keep what it held and hold what a plain copy
  // of its frames would.
  it.each([
    ['batches under the cap', 10, [[0, 3], [0, 4], [0, 2]]],
    ['batches past the cap, many times over', 5, [[0, 3], [0, 4], [0, 2], [0, 5], [0, 1], [0, 3], [0, 4], [0, 6]]],
    ['a batch larger than the cap', 4, [[0, 2], [0, 9], [0, 1]]],
    ['an older list extended again', 6, [[0, 3], [0, 2], [1, 2], [1, 4], [0, 1], [3, 5], [5, 2]]],
    ['the same list extended twice', 8, [[0, 5], [1, 2], [1, 2], [3, 7], [2, 1]]],
  ])('%s', (_name, cap, steps) => {
    const lists = [FrameList.empty<number>()];
    const model: number[][] = [[]];
    let next = 0;
    for (const [back, count] of steps) {
      const from = lists.length - 1 - back!;
      const batch = range(next, next + count!);
      next += count!;
      lists.push(lists[from]!.append(batch, cap));
      model.push([...model[from]!, ...batch].slice(-cap));
      lists.forEach((list, i) => expect(list.slice()).toEqual(model[i]));
    }
  });

  it('reads like an array', () => {
    const list = FrameList.of([1, 2, 3, 4]).append([5, 6], 5);
    expect(list.length).toBe(5);
    expect([list.at(0), list.at(4), list.at(5), list.at(-1), list.at(-5), list.at(-6)]).toEqual([2, 6, undefined, 6, 2, undefined]);
    expect([list.slice(1, 3), list.slice(-2), list.slice(3, 99), list.slice(4, 2)]).toEqual([[3, 4], [5, 6], [5, 6], []]);
    expect([...list]).toEqual([2, 3, 4, 5, 6]);
    expect(list.append([], 5)).toBe(list);
  });

  it('lets go of its frames and of the lists that share its store, and of no others', () => {
    const first = FrameList.of([1, 2]);
    const second = first.append([3], 10);
    // An older list extended again starts a store of its own.
    const branch = first.append([7], 10);
    const newest = second.append([4], 10);
    newest.release();
    expect([first, second, newest].map((list) => list.slice())).toEqual([[], [], []]);
    expect(newest.at(0)).toBeUndefined();
    expect(branch.slice()).toEqual([1, 2, 7]);
  });

  it('hands the frames it lets go of to its release, from whichever list goes on from the first', () => {
    const released: number[][] = [];
    const first = FrameList.empty<number>((frames) => released.push([...frames]));
    const newest = first.append([1, 2], 2).append([3], 2).append([], 2);
    expect(released).toEqual([]);
    newest.release();
    // The frame the cap dropped as well: the store still held it.
    expect(released).toEqual([[1, 2, 3]]);
  });
});
