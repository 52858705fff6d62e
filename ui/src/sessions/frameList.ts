// A tab's frames, oldest first: an unchanging list, of which every batch makes a new one. Under a
// flood a batch comes with every drawn frame, and copying the tab's 5,000 frames for each gave the
// engine's collector most of what it had to collect. So lists share one store: a batch appends to
// the store in place when the list it extends is the newest on it, and the new list starts past
// the frames the cap drops. The store is copied only when the frames it holds in front of the
// newest list are as many as the cap allows, or when an older list is extended.

// What reading a list of frames takes; arrays have it too.
export interface Frames<T> {
  readonly length: number;
  at(index: number): T | undefined;
  slice(start?: number, end?: number): T[];
}

export class FrameList<T> implements Frames<T> {
  private constructor(
    private readonly store: T[],
    private readonly start: number,
    readonly length: number,
    // What else release() does with the frames it lets go of, for every list that goes on from
    // this one.
    private readonly onRelease?: (frames: readonly T[]) => void,
  ) {}

  static of<T>(items: readonly T[], onRelease?: (frames: readonly T[]) => void): FrameList<T> {
    return new FrameList([...items], 0, items.length, onRelease);
  }

  static empty<T>(onRelease?: (frames: readonly T[]) => void): FrameList<T> {
    return new FrameList<T>([], 0, 0, onRelease);
  }

  at(index: number): T | undefined {
    const i = index < 0 ? index + this.length : index;
    return i >= 0 && i < this.length ? this.store[this.start + i] : undefined;
  }

  slice(start = 0, end = this.length): T[] {
    const from = Math.max(0, start < 0 ? start + this.length : Math.min(start, this.length));
    const to = Math.max(from, end < 0 ? end + this.length : Math.min(end, this.length));
    return this.store.slice(this.start + from, this.start + to);
  }

  [Symbol.iterator](): Iterator<T> {
    return this.slice()[Symbol.iterator]();
  }

  // Lets go of the frames of this list and of every list sharing its store, once no one is to
  // read them again: a closed tab's lists stay referenced from the previous props of the
  // components that showed it until those render again, which an idle page may not do for long.
  // None of those lists, nor any frame that was in one, is to be read after it.
  release(): void {
    this.onRelease?.(this.store);
    this.store.length = 0;
  }

  // This list with `items` after it, its oldest dropped beyond `cap` items.
  append(items: readonly T[], cap: number): FrameList<T> {
    if (items.length === 0) return this;
    const fresh = Math.min(items.length, cap);
    const kept = Math.min(this.length, cap - fresh);
    let store = this.store;
    let end = this.start + this.length;
    if (end !== store.length || this.start + this.length - kept >= cap) {
      // Another list goes on from this one on the store, or the store holds a cap's worth of
      // dropped frames: the kept frames start a store of their own.
      store = this.store.slice(end - kept, end);
      end = kept;
    }
    for (let i = items.length - fresh; i < items.length; i++) store.push(items[i]!);
    const length = kept + fresh;
    return new FrameList(store, end + fresh - length, length, this.onRelease);
  }
}
