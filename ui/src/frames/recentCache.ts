// Values worked out from a key, kept for the keys stored most recently only, and never longer
// than the key itself lives. The keys are held weakly throughout: a frame dropped by the cap or a
// closed tab takes its values with it as soon as the engine collects it, whatever this cache
// still counts. A key still alive loses its values once as many newer keys were stored as the
// bound allows, or once the sizes stored since then reach the bound on size; the newest key
// always keeps its own, however large.
export class RecentCache<K extends object, V> {
  private readonly values = new WeakMap<K, Slot<K, V>>();
  // Oldest first, from `head` on, in a ring of `maxEntries` places.
  private readonly ring: (Entry<K> | undefined)[];
  private head = 0;
  private count = 0;
  private total = 0;

  constructor(
    private readonly maxEntries: number,
    private readonly maxSize: number,
  ) {
    this.ring = new Array<Entry<K> | undefined>(maxEntries);
  }

  get(key: K): V | undefined {
    return this.values.get(key)?.value;
  }

  // Stores the value, or the same value grown to a new size: a key stored anew while still kept
  // keeps its place.
  set(key: K, value: V, size: number): void {
    const slot = this.values.get(key);
    if (slot) {
      slot.value = value;
      this.total += size - slot.entry.size;
      slot.entry.size = size;
    } else {
      if (this.count === this.maxEntries) this.evict();
      const entry: Entry<K> = { key: new WeakRef(key), size };
      this.ring[(this.head + this.count) % this.maxEntries] = entry;
      this.count++;
      this.total += size;
      this.values.set(key, { value, entry });
    }
    while (this.total > this.maxSize && this.count > 1) this.evict();
  }

  // How many keys and how much size are counted now, those of collected keys included.
  kept(): { entries: number; size: number } {
    return { entries: this.count, size: this.total };
  }

  private evict(): void {
    const entry = this.ring[this.head]!;
    this.ring[this.head] = undefined;
    this.head = (this.head + 1) % this.maxEntries;
    this.count--;
    this.total -= entry.size;
    const key = entry.key.deref();
    if (key !== undefined) this.values.delete(key);
  }
}

interface Entry<K extends object> {
  key: WeakRef<K>;
  size: number;
}

interface Slot<K extends object, V> {
  value: V;
  entry: Entry<K>;
}
