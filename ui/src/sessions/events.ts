// Frame and state events arrive one by one, thousands a second under a flood. They are queued
// and applied once per animation frame in one state update, with the same result as applying
// them one at a time: a tab's frames are appended in arrival order (one copy of its list per
// batch) and its state is the last state event's.
import type { ClientInfo, FrameEvent, StateEvent } from '../bridge/types';
import { FRAME_CAP, appendFrames, applyState, type SessionTab, type TabList } from './tabs';

export type SessionEvent =
  | { type: 'frame'; event: FrameEvent }
  | { type: 'state'; event: StateEvent };

interface Pending {
  frames: FrameEvent[];
  state: StateEvent | null;
}

// Frames and states change different fields of a tab, so only the order within each kind
// matters, and of the states only the last one.
export function applyEvents(list: TabList, batch: readonly SessionEvent[], cap = FRAME_CAP): TabList {
  if (batch.length === 0) return list;
  const bySession = new Map<string, Pending>();
  for (const item of batch) {
    const id = item.event.session_id;
    let pending = bySession.get(id);
    if (!pending) bySession.set(id, (pending = { frames: [], state: null }));
    if (item.type === 'frame') pending.frames.push(item.event);
    else pending.state = item.event;
  }
  let changed = false;
  const tabs = list.tabs.map((tab): SessionTab => {
    const pending = bySession.get(tab.id);
    if (!pending) return tab;
    changed = true;
    const withFrames = appendFrames(tab, pending.frames, cap);
    return pending.state ? applyState(withFrames, pending.state) : withFrames;
  });
  return changed ? { ...list, tabs } : list;
}

// Whether any event of the batch is for a tab of the list. A batch for none changes nothing, and
// React keeps even a state update that changes nothing, and so the batch with every frame's
// bytes, until the component next renders: a flood for a session without a tab was held in full
// for as long as nothing else changed on the page.
export function concernsTabs(list: TabList, batch: readonly SessionEvent[]): boolean {
  const ids = new Set(list.tabs.map((tab) => tab.id));
  return batch.some((item) => ids.has(item.event.session_id));
}

// Events come from outside the page: anything not shaped like one is dropped, and the nulls
// the page tolerates are turned into their empty values. The bytes become the frame's typed
// array here, each number taken as a byte (modulo 256) without being checked one by one.
export function readFrameEvent(value: unknown): FrameEvent | null {
  if (typeof value !== 'object' || value === null) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.session_id !== 'string' || typeof v.direction !== 'string') return null;
  return {
    session_id: v.session_id,
    ts: typeof v.ts === 'string' ? v.ts : '',
    direction: v.direction as FrameEvent['direction'],
    bytes: Array.isArray(v.bytes) ? new Uint8Array(v.bytes as number[]) : new Uint8Array(0),
    text: typeof v.text === 'string' ? v.text : null,
    peer: typeof v.peer === 'string' ? v.peer : null,
  };
}

const states: ReadonlySet<string> = new Set(['disconnected', 'connecting', 'connected', 'disconnecting', 'error']);

export function readStateEvent(value: unknown): StateEvent | null {
  if (typeof value !== 'object' || value === null) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.session_id !== 'string' || typeof v.state !== 'string' || !states.has(v.state)) {
    return null;
  }
  return {
    session_id: v.session_id,
    state: v.state as StateEvent['state'],
    message: typeof v.message === 'string' ? v.message : null,
    clients: Array.isArray(v.clients) ? (v.clients as ClientInfo[]) : [],
    listen_addr: typeof v.listen_addr === 'string' ? v.listen_addr : null,
  };
}

// What the queue needs of the browser, so tests can drive it by hand.
export interface FlushClock {
  requestFrame(run: () => void): number;
  cancelFrame(handle: number): void;
  setTimer(run: () => void, ms: number): number;
  clearTimer(handle: number): void;
  hidden(): boolean;
  onVisibilityChange(run: () => void): () => void;
}

export const browserClock: FlushClock = {
  requestFrame: (run) => requestAnimationFrame(() => run()),
  cancelFrame: (handle) => cancelAnimationFrame(handle),
  setTimer: (run, ms) => window.setTimeout(run, ms),
  clearTimer: (handle) => window.clearTimeout(handle),
  hidden: () => document.hidden,
  onVisibilityChange: (run) => {
    document.addEventListener('visibilitychange', run);
    return () => document.removeEventListener('visibilitychange', run);
  },
};

// A hidden window gets no animation frames; its events are applied on a timer instead, often
// enough that the queue stays short. A visible window's frame callback is backed by a slower
// timer too, for an engine that stops frames without reporting the window hidden.
export const HIDDEN_FLUSH_MS = 100;
export const FRAME_BACKSTOP_MS = 500;

export interface EventQueue {
  push(event: SessionEvent): void;
  // Applies what is queued now (also used when the page goes away).
  flush(): void;
  dispose(): void;
}

export function createEventQueue(
  apply: (batch: SessionEvent[]) => void,
  clock: FlushClock = browserClock,
): EventQueue {
  let queue: SessionEvent[] = [];
  let frame: number | null = null;
  let timer: number | null = null;
  let disposed = false;

  const cancel = () => {
    if (frame !== null) clock.cancelFrame(frame);
    if (timer !== null) clock.clearTimer(timer);
    frame = timer = null;
  };

  const flush = () => {
    cancel();
    if (queue.length === 0) return;
    // The batch is handed over whole and never touched again: a state updater may run twice.
    const batch = queue;
    queue = [];
    apply(batch);
  };

  const schedule = () => {
    if (clock.hidden()) {
      timer = clock.setTimer(flush, HIDDEN_FLUSH_MS);
    } else {
      frame = clock.requestFrame(flush);
      timer = clock.setTimer(flush, FRAME_BACKSTOP_MS);
    }
  };

  const stopWatching = clock.onVisibilityChange(() => {
    if (disposed || (frame === null && timer === null)) return;
    cancel();
    schedule();
  });

  return {
    push(event) {
      if (disposed) return;
      queue.push(event);
      if (frame === null && timer === null) schedule();
    },
    flush,
    dispose() {
      disposed = true;
      cancel();
      queue = [];
      stopWatching();
    },
  };
}
