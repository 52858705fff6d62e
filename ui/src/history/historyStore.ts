// The send history as the page holds it while it runs: the newest list, the list the pane shows
// and the copy in local storage, each brought up to date at its own pace.
//
// Under a flood every batch of received frames changes the list. The pane is shown the newest
// list a moment later in a task of its own, at most once a second, so that drawing the log's rows
// never waits for it: each showing makes the drawn entries anew, and the frame it falls in is
// the slowest of the flood. A payload after a quiet second shows at once, and what the user does
// (a send, a clear) always does. Storage is written at most once a second, and at once when the
// page is hidden or goes away, so that a normal exit keeps everything.
import type { PayloadMode } from '../bridge/types';
import { addHistory, addHistoryFrom, type HistoryEntry, type ItemAt } from './history';

export const HISTORY_VIEW_MS = 1000;
export const HISTORY_WRITE_MS = 1000;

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
  // Received payloads, oldest first; shown a moment later.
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

// One throttle: runs `act` in a task of its own, no sooner than `ms` after its previous run.
function throttle(clock: HistoryClock, ms: number, act: () => void) {
  let timer: number | null = null;
  let last = -Infinity;
  const run = () => {
    if (timer !== null) clock.clearTimer(timer);
    timer = null;
    last = clock.now();
    act();
  };
  return {
    request() {
      if (timer === null) timer = clock.setTimer(run, Math.max(0, last + ms - clock.now()));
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
  const listeners = new Set<() => void>();

  const publish = () => {
    if (published === entries) return;
    published = entries;
    listeners.forEach((listener) => listener());
  };
  const view = throttle(clock, HISTORY_VIEW_MS, publish);
  const write = throttle(clock, HISTORY_WRITE_MS, () => save(entries));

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
    current: () => entries,
    shown: () => published,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    take(count, itemAt) {
      if (change(addHistoryFrom(entries, count, itemAt, 'rx'))) view.request();
    },
    record(mode, payload) {
      if (!change(addHistory(entries, mode, payload, 'tx'))) return;
      // Shown at once, with whatever received payloads waited; the pace of those is their own.
      view.cancel();
      publish();
    },
    clear() {
      if (entries.length === 0) return;
      entries = [];
      view.cancel();
      write.done();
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

