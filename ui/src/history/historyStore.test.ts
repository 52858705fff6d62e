import { describe, expect, it } from 'vitest';
import { addHistory, addHistoryFrom, type HistoryEntry, type HistoryItem } from './history';
import { createHistoryStore, HISTORY_VIEW_MS, HISTORY_WRITE_DELAY_MS, HISTORY_WRITE_MS, type HistoryClock } from './historyStore';

// A clock the test moves: timers run in the order they fall due, each at its own time.
function testClock(start: number) {
  let now = start;
  let nextHandle = 1;
  const timers = new Map<number, { at: number; run: () => void }>();
  const clock: HistoryClock = {
    now: () => now,
    setTimer(run, ms) {
      timers.set(nextHandle, { at: now + ms, run });
      return nextHandle++;
    },
    clearTimer: (handle) => void timers.delete(handle),
  };
  const advance = (ms: number) => {
    const end = now + ms;
    for (;;) {
      let due: [number, { at: number; run: () => void }] | undefined;
      for (const timer of timers) if (timer[1].at <= end && (!due || timer[1].at < due[1].at)) due = timer;
      if (!due) break;
      timers.delete(due[0]);
      now = due[1].at;
      due[1].run();
    }
    now = end;
  };
  return { clock, advance };
}

// Just past the middle of a second, so that the batches of one showing fall in two seconds.
const t0 = new Date(2026, 0, 2, 10, 0, 0, 600).getTime();

// A frame's payload: text, "#" and hexadecimal text, or null for a frame that gives none.
type Payload = string | null;
const itemOf = (p: Payload): HistoryItem | null =>
  p === null ? null : p.startsWith('#') ? { mode: 'hex', payload: p.slice(1) } : { mode: 'ascii', payload: p };
const reader = (payloads: readonly Payload[], asked?: number[]) => (i: number) => {
  asked?.push(i);
  return itemOf(payloads[i]!);
};

function setup(initial: HistoryEntry[] = []) {
  const { clock, advance } = testClock(t0);
  const saved: HistoryEntry[][] = [];
  const store = createHistoryStore(initial, (entries) => saved.push(entries), clock);
  const take = (payloads: readonly Payload[], asked?: number[]) => store.take(payloads.length, reader(payloads, asked));
  return { clock, advance, saved, store, take };
}
// A store that watches a page of its own.
function watched() {
  const s = setup();
  const page = Object.assign(new EventTarget(), { document: Object.assign(new EventTarget(), { visibilityState: 'visible' }) });
  return { ...s, page, stop: s.store.watchPage(page as unknown as Window) };
}
const payloads = (list: readonly HistoryEntry[]) => list.map((e) => `${e.direction} ${e.payload}${e.count > 1 ? ` ×${e.count}` : ''}`);
const distinct = (prefix: string, n: number) => Array.from({ length: n }, (_, i) => `${prefix}${i}`);

describe('batches taken between two showings', () => {
  // Each entry as the pane and storage see it, with where its id comes from: the entry of the list
  // shown before (the same object or a copy of it), or drawn anew at a time.
  const shape = (list: readonly HistoryEntry[], before: readonly HistoryEntry[]) =>
    list.map((e) => {
      const old = before.findIndex((b) => b.id === e.id);
      const origin = before.includes(e) ? `kept ${old}` : old >= 0 ? `id of ${old}` : `new at ${e.id.slice(0, t0.toString(36).length)}`;
      return [e.direction, e.mode, e.payload, e.count, e.ts, origin];
    });

  it.each<[string, Payload[], string | null, Payload[][]]>([
    ['distinct payloads', ['A'], null, [['B', 'C'], ['D'], ['E', 'F', 'G']]],
    ['another mode is another entry', ['01'], null, [['#01'], ['#01', '01']]],
    ['repeats continue the newest entry across batches', ['A'], null, [['A', 'A'], ['A'], ['B', 'B'], ['B'], ['B', 'C']]],
    ['frames without payload between repeats', ['A'], null, [[null], ['A', null, ' '], [], [null, 'A'], [null]]],
    ['only frames without payload', ['A', 'B'], null, [[null], [null, '  ', null]]],
    ['a received payload like the send above it is listed anew', ['OK'], 'OK', [['OK'], ['OK']]],
    ['more than 200 distinct across batches', ['A'], null, [distinct('a', 60), distinct('b', 60), ['b59', 'b59'], distinct('c', 60), distinct('d', 60)]],
    ['a run over two batches is the last to stay', ['A'], null, [['old1', 'old2', 'R'], ['R', 'R'], distinct('x', 199)]],
    ['the newest entry continued, then 199 distinct', ['Z', 'A'], null, [['A'], distinct('x', 199)]],
    ['the newest entry continued, then 200 distinct', ['A'], null, [['A'], distinct('x', 200)]],
    ['one batch beyond the cap, then repeats', ['A'], null, [distinct('x', 250), ['x249'], ['y', 'y']]],
  ])('%s fold as if each was folded when taken', (_name, lead, sent, batches) => {
    const { advance, saved, store, take } = setup();
    take(lead);
    advance(0);
    if (sent !== null) store.record('ascii', sent);
    const before = store.shown();

    const step = Math.floor((HISTORY_VIEW_MS - 100) / batches.length);
    const times: number[] = [];
    for (const batch of batches) {
      advance(step);
      times.push(t0 + step * times.length + step);
      take(batch);
    }
    expect(store.shown()).toBe(before);
    advance(t0 + HISTORY_VIEW_MS - times.at(-1)!);

    let expected = addHistoryFrom([], lead.length, reader(lead), 'rx', new Date(t0));
    if (sent !== null) expected = addHistory(expected, 'ascii', sent, 'tx', new Date(t0));
    const expectedBefore = expected;
    batches.forEach((batch, i) => (expected = addHistoryFrom(expected, batch.length, reader(batch), 'rx', new Date(times[i]!))));

    const after = store.shown();
    expect(shape(after, before)).toEqual(shape(expected, expectedBefore));
    expect(new Set(after.map((e) => e.id)).size).toBe(after.length);
    if (expected === expectedBefore) expect(after).toBe(before);
    // Storage is written the same list, half a second later.
    advance(HISTORY_WRITE_DELAY_MS);
    expect(saved.at(-1)).toBe(after);
  });
});

describe('taking a batch', () => {
  it.each<[string, (s: ReturnType<typeof setup>) => void]>([
    ['the next showing', (s) => s.advance(HISTORY_VIEW_MS)],
    ['current()', (s) => s.store.current()],
    ['a send', (s) => s.store.record('ascii', 'S')],
    ['a flush', (s) => s.store.flush()],
  ])('reads no payload until %s needs the list', (_name, need) => {
    const s = setup();
    s.take(['lead']);
    s.advance(HISTORY_WRITE_DELAY_MS);
    const asked: number[] = [];
    // Until just before the next showing.
    for (let n = 0; n < 30; n++) {
      s.take(distinct(`f${n}-`, 20), asked);
      s.advance(16);
    }
    expect(payloads(s.store.shown())).toEqual(['rx lead']);
    expect(asked).toEqual([]);
    expect(s.saved).toHaveLength(1);
    need(s);
    expect(asked.length).toBeGreaterThan(0);
    expect(s.store.current().find((e) => e.direction === 'rx')!.payload).toBe('f29-19');
  });

  it('reads only the newest batches whose payloads can stay, never more than folding each would', () => {
    const s = setup();
    const asked = Array.from({ length: 5 }, () => [] as number[]);
    asked.forEach((list, b) => s.take(distinct(`b${b}-`, 100), list));
    s.store.flush();
    // 200 entries from the two newest batches, and the payload that told the 200th had ended.
    expect(asked.map((list) => list.length)).toEqual([0, 0, 1, 100, 100]);
    expect(s.store.current()).toHaveLength(200);
  });

  it('does not delay the next showing or write by batches that change nothing', () => {
    const s = setup();
    s.take(['A']);
    s.advance(HISTORY_WRITE_DELAY_MS);
    expect(s.saved).toHaveLength(1);
    // A quiet second and more, with batches of sent frames only, then a payload: shown at once
    // and written half a second later.
    s.advance(HISTORY_VIEW_MS);
    s.take([null, null]);
    s.advance(0);
    s.take([null]);
    s.advance(300);
    expect(s.saved).toHaveLength(1);
    s.take(['B']);
    s.advance(0);
    expect(payloads(s.store.shown())).toEqual(['rx B', 'rx A']);
    s.advance(HISTORY_WRITE_DELAY_MS);
    expect(s.saved).toHaveLength(2);
  });
});

describe('what needs the list sees every batch taken before it', () => {
  it('a send comes after the received payloads and is shown with them at once', () => {
    const s = setup();
    s.take(['A']);
    s.advance(0);
    s.advance(400);
    s.take(['B', 'B']);
    s.advance(400);
    s.take(['B', 'C']);
    s.store.record('ascii', 'C');
    expect(payloads(s.store.shown())).toEqual(['tx C', 'rx C', 'rx B ×3', 'rx A']);
    expect(s.store.shown().map((e) => e.ts)).toEqual(['10:00:01', '10:00:01', '10:00:01', '10:00:00']);
    // What follows the send comes above it.
    s.take(['C']);
    s.advance(HISTORY_VIEW_MS);
    expect(payloads(s.store.shown())).toEqual(['rx C', 'tx C', 'rx C', 'rx B ×3', 'rx A']);
    expect(s.saved.at(-1)).toBe(s.store.shown());
  });

  it('current() holds what was taken, while the pane keeps its pace', () => {
    const s = setup();
    s.take(['A']);
    s.advance(0);
    s.take(['B']);
    s.take(['B', 'C']);
    expect(payloads(s.store.current())).toEqual(['rx C', 'rx B ×2', 'rx A']);
    expect(payloads(s.store.shown())).toEqual(['rx A']);
    s.advance(HISTORY_VIEW_MS);
    expect(s.store.shown()).toBe(s.store.current());
  });

  it('the write, once a second, holds every batch taken before it', () => {
    const s = setup();
    s.take(['A']);
    s.advance(HISTORY_WRITE_DELAY_MS);
    for (let n = 0; n < 10; n++) {
      s.take([`p${n}`]);
      s.advance(HISTORY_WRITE_MS / 10);
    }
    expect(s.saved.map(payloads)).toEqual([['rx A'], ['rx p9', ...distinct('p', 9).reverse().map((p) => `rx ${p}`), 'rx A']]);
  });

  it('under a flood, writes fall half-way between two showings', () => {
    const { clock, advance } = testClock(t0);
    const shownAt: number[] = [];
    const writtenAt: number[] = [];
    const store = createHistoryStore([], () => writtenAt.push(clock.now()), clock);
    store.subscribe(() => shownAt.push(clock.now()));
    for (let n = 0; n < 250; n++) {
      store.take(1, () => ({ mode: 'ascii', payload: `p${n}` }));
      advance(16);
    }
    expect(shownAt).toHaveLength(5);
    expect(writtenAt).toHaveLength(4);
    for (const at of writtenAt) {
      const nearest = Math.min(...shownAt.map((shown) => Math.abs(shown - at)));
      expect(nearest).toBeGreaterThanOrEqual(HISTORY_WRITE_DELAY_MS - 16);
    }
  });

  it.each<[string, (s: ReturnType<typeof watched>) => void]>([
    ['flush()', (s) => s.store.flush()],
    ['the page is left', (s) => s.page.dispatchEvent(new Event('pagehide'))],
    ['the window closes', (s) => s.page.dispatchEvent(new Event('beforeunload'))],
    ['the page is hidden', (s) => {
      s.page.document.visibilityState = 'hidden';
      s.page.document.dispatchEvent(new Event('visibilitychange'));
    }],
    ['the watch stops', (s) => s.stop()],
  ])('%s shows and writes every batch taken', (_name, leave) => {
    const s = watched();
    s.take(['A']);
    s.advance(0);
    s.take(['B']);
    s.advance(100);
    s.take([null, 'C']);
    leave(s);
    expect(payloads(s.store.shown())).toEqual(['rx C', 'rx B', 'rx A']);
    expect(s.saved.at(-1)).toBe(s.store.shown());
    // Nothing is left to show or write later.
    const writes = s.saved.length;
    s.advance(HISTORY_WRITE_MS);
    expect(s.saved).toHaveLength(writes);
  });

  it.each<[string, Payload[], Payload[], boolean]>([
    ['a list with batches waiting', ['A'], ['B'], true],
    ['an empty list with a payload waiting', [], ['A', null], true],
    ['an empty list with frames without payload waiting', [], [null], false],
  ])('a clear drops %s', (_name, shown, waiting, writes) => {
    const s = setup();
    s.take(shown);
    s.advance(0);
    const before = s.saved.length;
    s.take(waiting);
    s.store.clear();
    expect(s.store.shown()).toEqual([]);
    expect(s.saved.length - before).toBe(writes ? 1 : 0);
    if (writes) expect(s.saved.at(-1)).toEqual([]);
    // What waited does not come back with a later showing or write.
    s.advance(HISTORY_VIEW_MS);
    s.store.flush();
    expect(s.store.current()).toEqual([]);
    expect(s.saved.length - before).toBe(writes ? 1 : 0);
    // Payloads taken after the clear are there as usual.
    s.take(['N']);
    s.advance(HISTORY_VIEW_MS);
    expect(payloads(s.store.shown())).toEqual(['rx N']);
  });
});
