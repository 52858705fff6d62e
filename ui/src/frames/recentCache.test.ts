import { describe, expect, it } from 'vitest';
import { RecentCache } from './recentCache';

// Keys by name; each step stores the key's value (its name) at that size.
type Step = [key: string, size: number];

describe('RecentCache', () => {
  it.each<[string, number, number, Step[], string[], { entries: number; size: number }]>([
    ['within both bounds, every key kept', 3, 100, [['a', 10], ['b', 10], ['c', 10]], ['a', 'b', 'c'], { entries: 3, size: 30 }],
    ['one key more than the count, the oldest goes', 3, 100, [['a', 1], ['b', 1], ['c', 1], ['d', 1]], ['b', 'c', 'd'], { entries: 3, size: 3 }],
    ['many times the count, only the newest stay', 2, 100, [['a', 1], ['b', 1], ['c', 1], ['d', 1], ['e', 1]], ['d', 'e'], { entries: 2, size: 2 }],
    ['beyond the size, the oldest go until it fits', 10, 25, [['a', 10], ['b', 10], ['c', 10]], ['b', 'c'], { entries: 2, size: 20 }],
    ['a key larger than the size alone is still kept, as the newest', 10, 25, [['a', 10], ['b', 40]], ['b'], { entries: 1, size: 40 }],
    ['and goes with the next key', 10, 25, [['a', 40], ['b', 10]], ['b'], { entries: 1, size: 10 }],
    ['a key stored again keeps its place', 2, 100, [['a', 1], ['b', 1], ['a', 1], ['c', 1]], ['b', 'c'], { entries: 2, size: 2 }],
    ['a key growing in place counts its new size', 10, 25, [['a', 10], ['b', 10], ['b', 20]], ['b'], { entries: 1, size: 20 }],
    ['a key that went comes back as the newest', 2, 100, [['a', 1], ['b', 1], ['c', 1], ['a', 1], ['d', 1]], ['a', 'd'], { entries: 2, size: 2 }],
  ])('%s', (_name, maxEntries, maxSize, steps, kept, counted) => {
    const keys = new Map<string, object>();
    const keyOf = (name: string) => keys.get(name) ?? keys.set(name, {}).get(name)!;
    const cache = new RecentCache<object, string>(maxEntries, maxSize);
    for (const [name, size] of steps) cache.set(keyOf(name), name, size);
    const names = [...keys.keys()];
    expect(names.filter((name) => cache.get(keyOf(name)) !== undefined)).toEqual(kept);
    for (const name of kept) expect(cache.get(keyOf(name))).toBe(name);
    expect(cache.kept()).toEqual(counted);
  });

  it('stays within its bounds through a long run of keys, the newest always kept', () => {
    const cache = new RecentCache<object, number>(50, 1000);
    const keys: object[] = [];
    for (let i = 0; i < 5000; i++) {
      keys.push({});
      cache.set(keys[i]!, i, (i * 7) % 90);
      const { entries, size } = cache.kept();
      expect(entries).toBeLessThanOrEqual(50);
      expect(size <= 1000 || entries === 1).toBe(true);
      expect(cache.get(keys[i]!)).toBe(i);
    }
    expect(keys.slice(0, 4900).some((k) => cache.get(k) !== undefined)).toBe(false);
  });
});
