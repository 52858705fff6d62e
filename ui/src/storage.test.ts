import { afterEach, describe, expect, it, vi } from 'vitest';
import { readStored, writeStored } from './storage';

function fakeStorage(items: Record<string, string>, failing = false): Storage {
  return {
    getItem: (k: string) => {
      if (failing) throw new Error('denied');
      return Object.hasOwn(items, k) ? items[k]! : null;
    },
    setItem: (k: string, v: string) => {
      if (failing) throw new Error('quota');
      items[k] = v;
    },
  } as unknown as Storage;
}

afterEach(() => vi.unstubAllGlobals());

describe('readStored', () => {
  it.each([
    ['missing', undefined, {}],
    ['not JSON', '{oops', {}],
    ['a number', '42', {}],
    ['null', 'null', {}],
    ['a text', '"x"', {}],
    ['an object', '{"a":1}', { a: 1 }],
    ['an array', '[1,2]', [1, 2]],
  ])('%s', (_name, stored, expected) => {
    vi.stubGlobal('localStorage', fakeStorage(stored === undefined ? {} : { k: stored }));
    expect(readStored('k')).toEqual(expected);
  });

  it('reads a refusing storage as empty and ignores a refused write', () => {
    vi.stubGlobal('localStorage', fakeStorage({}, true));
    expect(readStored('k')).toEqual({});
    expect(() => writeStored('k', { a: 1 })).not.toThrow();
  });

  it('writes the whole value as JSON', () => {
    const items: Record<string, string> = {};
    vi.stubGlobal('localStorage', fakeStorage(items));
    writeStored('k', { a: [1, 'b'] });
    expect(items.k).toBe('{"a":[1,"b"]}');
  });
});
