// The send history as the page holds it while it runs: the newest list, the list the pane shows
// and the copy in local storage, each brought up to date at its own pace.
//
// Under a flood every batch of received frames changes the list. The pane is shown the newest
// list a moment later in a task of its own, at most once a second, so that drawing the log's rows
// never waits for it: each showing makes the drawn entries anew, and the frame it falls in is
// the slowest of the flood. A payload after a quiet second shows at once, and what the user does
// (a send, a clear) always does. Storage is written at most once a second, half a second after
// it is asked for, and at once when the page is hidden or goes away, so that a normal exit keeps
// everything. Under a flood the writes so fall half-way between two showings: in the same task
// as a showing, a write made that frame's pause the longest of the flood.
//
// A batch taken is only noted, with the time it was taken; it is folded into the list when the
// list is next needed: by the pane's showing, the write, a send, a clear, a flush or a reader of
// the newest list. Nothing between two showings looks at the list, and folding every batch as it
// came cost each frame of a flood its payloads' decoding and a new list of 200 entries.
import type { PayloadMode } from '../bridge/types';
import { addHistory, addHistoryBatches, givesPayload, type HistoryBatch, type HistoryEntry, type ItemAt } from './history';

export const HISTORY_VIEW_MS = 1000;
export const HISTORY_WRITE_MS = 1000;
export const HISTORY_WRITE_DELAY_MS = 500;

export interface HistoryClock {
  now(): number;
  setTimer(run: () => void, ms: number): number;
  clearTimer(handle: number): void;
}

const windowClock: HistoryClock = {
  now: () => Date.now(),
  setTimer: (run, ms) => window.setTimeout(run, ms),
  clearTimer: (handle) => window.clearTimeout(handle),
};

export interface HistoryStore {
  // The newest list.
  current(): HistoryEntry[];
  // The list the pane shows, and its change listeners (as useSyncExternalStore takes them).
  shown(): HistoryEntry[];
  subscribe(listener: () => void): () => void;
  // Received payloads, oldest first; shown a moment later. `itemAt` is asked later, when the list
  // is needed, and must still give the same payloads then.
  take(count: number, itemAt: ItemAt): void;
  // A payload the user sent; shown at once.
  record(mode: PayloadMode, payload: string): void;
  // Empties the list, shown and written at once.
  clear(): void;
  // Shows and writes what is still waiting.
  flush(): void;
  // Flushes whenever the page is hidden or left; the returned function stops that and flushes.
  watchPage(target: Window): () => void;
}

// One throttle: runs `act` in a task of its own, no sooner than `ms` after its previous run nor
// `delay` after it was asked for. A batch asks for a run before anyone knows whether it changes
// the list; a run that finds nothing to do (`act` gives false) leaves the pace as it was, as if
// it had never been asked for.
function throttle(clock: HistoryClock, ms: number, act: () => boolean, delay = 0) {
  let timer: number | null = null;
  let last = -Infinity;
  const run = () => {
    if (timer !== null) clock.clearTimer(timer);
    timer = null;
    const at = clock.now();
    if (act()) last = at;
  };
  return {
    request() {
      if (timer === null) timer = clock.setTimer(run, Math.max(delay, last + ms - clock.now()));
    },
    // Runs now when a run is due, also marking the time.
    now() {
      if (timer !== null) run();
    },
    // Drops a run that waits, leaving the pace as it was.
    cancel() {
      if (timer !== null) clock.clearTimer(timer);
      timer = null;
    },
    // Counts as a run made now, without waiting for the timer.
    done() {
      if (timer !== null) clock.clearTimer(timer);
      timer = null;
      last = clock.now();
    },
  };
}

export function createHistoryStore(
  initial: HistoryEntry[],
  save: (entries: HistoryEntry[]) => void,
  clock: HistoryClock = windowClock,
): HistoryStore {
  let entries = initial;
  let published = initial;
  let written = initial;
  // Batches taken and not yet in `entries`, oldest first. Whenever one waits here, a showing and
  // a write are asked for, and each of them folds it first.
  let pending: HistoryBatch[] = [];
  const listeners = new Set<() => void>();

  const fold = () => {
    if (pending.length === 0) return;
    const batches = pending;
    pending = [];
    entries = addHistoryBatches(entries, batches, 'rx');
  };
  // Whether a waiting batch holds a payload at all, read from the newest end: a clear must know
  // whether it empties anything, and the first payload tells.
  const pendingAdds = () =>
    pending.some(({ count, itemAt }) => {
      for (let i = count - 1; i >= 0; i--) if (givesPayload(itemAt(i))) return true;
      return false;
    });

  const publish = () => {
    fold();
    if (published === entries) return false;
    published = entries;
    listeners.forEach((listener) => listener());
    return true;
  };
  const view = throttle(clock, HISTORY_VIEW_MS, publish);
  const write = throttle(
    clock,
    HISTORY_WRITE_MS,
    () => {
      fold();
      if (written === entries) return false;
      written = entries;
      save(entries);
      return true;
    },
    HISTORY_WRITE_DELAY_MS,
  );

  const change = (next: HistoryEntry[]) => {
    if (next === entries) return false;
    entries = next;
    write.request();
    return true;
  };

  const flush = () => {
    view.now();
    write.now();
  };

  return {
    current() {
      fold();
      return entries;
    },
    shown: () => published,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    take(count, itemAt) {
      if (count <= 0) return;
      pending.push({ count, itemAt, at: new Date(clock.now()) });
      view.request();
      write.request();
    },
    record(mode, payload) {
      // A send comes after every payload already received.
      fold();
      if (!change(addHistory(entries, mode, payload, 'tx', new Date(clock.now())))) return;
      // Shown at once, with whatever received payloads waited; the pace of those is their own.
      view.cancel();
      publish();
    },
    clear() {
      const emptied = entries.length > 0 || pendingAdds();
      pending = [];
      if (!emptied) return;
      entries = [];
      view.cancel();
      write.done();
      written = entries;
      save(entries);
      publish();
    },
    flush,
    watchPage(target) {
      const onVisibility = () => {
        if (target.document.visibilityState === 'hidden') flush();
      };
      // The window's close may come as any of these; the first one writes, the others find
      // nothing waiting.
      target.addEventListener('pagehide', flush);
      target.addEventListener('beforeunload', flush);
      target.document.addEventListener('visibilitychange', onVisibility);
      return () => {
        target.removeEventListener('pagehide', flush);
        target.removeEventListener('beforeunload', flush);
        target.document.removeEventListener('visibilitychange', onVisibility);
        flush();
      };
    },
  };
}

