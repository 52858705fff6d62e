import { describe, expect, it } from 'vitest';
import type { SessionState } from '../bridge/types';
import {
  FRAME_BACKSTOP_MS,
  HIDDEN_FLUSH_MS,
  applyEvents,
  concernsTabs,
  createEventQueue,
  readFrameEvent,
  readStateEvent,
  type FlushClock,
  type SessionEvent,
} from './events';
import { FRAME_CAP, appendFrame, applyState, updateTab, type TabList } from './tabs';
import { testTab } from './testing';

// A small deterministic generator, so a failing mix can be replayed.
function generator(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

const states: SessionState[] = ['connecting', 'connected', 'disconnecting', 'disconnected', 'error'];

function randomEvents(random: () => number, count: number, sessions: string[]): SessionEvent[] {
  return Array.from({ length: count }, (_, n): SessionEvent => {
    const session_id = sessions[Math.floor(random() * sessions.length)]!;
    if (random() < 0.9) {
      return {
        type: 'frame',
        event: { session_id, ts: '00:00:00.000', direction: 'rx', bytes: Uint8Array.of(n & 0xff), text: null, peer: String(n) },
      };
    }
    return {
      type: 'state',
      event: {
        session_id,
        state: states[Math.floor(random() * states.length)]!,
        message: random() < 0.5 ? null : `m${n}`,
        clients: random() < 0.5 ? [] : [{ id: `c${n}`, peer: 'p' }],
        listen_addr: null,
      },
    };
  });
}

function oneByOne(list: TabList, events: SessionEvent[], cap: number): TabList {
  for (const e of events) {
    list =
      e.type === 'frame'
        ? updateTab(list, e.event.session_id, (t) => appendFrame(t, e.event, cap))
        : updateTab(list, e.event.session_id, (t) => applyState(t, e.event));
  }
  return list;
}

const start = (): TabList => ({
  tabs: ['a', 'b', 'c'].map((id) => testTab(id)),
  activeId: 'a',
});

describe('applyEvents', () => {
  // A small cap shows the same crossings as the real one at a fraction of the copying.
  it.each<[string, number, number, number, number]>([
    ['small mixed batches under the cap', 1, 40, 25, FRAME_CAP],
    ['batches that cross the cap', 2, 12, 40, 60],
    ['one batch larger than the cap', 3, 1, 400, 60],
    ['batches that cross the real cap', 4, 3, 2300, FRAME_CAP],
  ])('%s give the same tabs as one event at a time', (_name, seed, batches, size, cap) => {
    const random = generator(seed);
    // "gone" stands for a closed tab whose session still reports.
    const events = randomEvents(random, batches * size, ['a', 'b', 'c', 'gone']);
    let batched = start();
    for (let i = 0; i < batches; i++) batched = applyEvents(batched, events.slice(i * size, (i + 1) * size), cap);
    expect(batched).toEqual(oneByOne(start(), events, cap));
  });

  it('leaves the list and untouched tabs as they were', () => {
    const list = start();
    const frame: SessionEvent = {
      type: 'frame',
      event: { session_id: 'b', ts: '', direction: 'tx', bytes: new Uint8Array(0), text: null, peer: null },
    };
    expect(applyEvents(list, [])).toBe(list);
    expect(applyEvents(list, [{ ...frame, event: { ...frame.event, session_id: 'gone' } }])).toBe(list);
    const after = applyEvents(list, [frame]);
    expect(after.tabs[0]).toBe(list.tabs[0]);
    expect(after.tabs[2]).toBe(list.tabs[2]);
    expect(after.tabs[1]!.frames.slice().map((f) => f.seq)).toEqual([0]);
  });
});

describe('concernsTabs', () => {
  const frame = (session_id: string): SessionEvent => ({
    type: 'frame',
    event: { session_id, ts: '', direction: 'rx', bytes: new Uint8Array(0), text: null, peer: null },
  });
  const state = (session_id: string): SessionEvent => ({
    type: 'state',
    event: { session_id, state: 'connected', message: null, clients: [], listen_addr: null },
  });
  it.each<[string, SessionEvent[], boolean]>([
    ['no events', [], false],
    ['frames and states of sessions without a tab only', [frame('gone'), state('other'), frame('gone')], false],
    ['one frame for a tab among them', [frame('gone'), frame('c'), state('other')], true],
    ['one state for a tab', [state('a')], true],
  ])('%s', (_name, batch, expected) => {
    expect(concernsTabs(start(), batch)).toBe(expected);
  });
});

describe('reading events from outside', () => {
  it.each<[string, unknown, unknown]>([
    [
      'a full frame',
      { session_id: 's', ts: '08:15:02.007', direction: 'rx', bytes: [1, 2], text: 't', peer: 'p' },
      { session_id: 's', ts: '08:15:02.007', direction: 'rx', bytes: Uint8Array.of(1, 2), text: 't', peer: 'p' },
    ],
    [
      'every byte value',
      { session_id: 's', ts: '', direction: 'rx', bytes: [0, 127, 128, 255], text: null, peer: null },
      { session_id: 's', ts: '', direction: 'rx', bytes: Uint8Array.of(0, 127, 128, 255), text: null, peer: null },
    ],
    [
      'numbers beyond a byte are taken modulo 256',
      { session_id: 's', ts: '', direction: 'rx', bytes: [256, 257, -1], text: null, peer: null },
      { session_id: 's', ts: '', direction: 'rx', bytes: Uint8Array.of(0, 1, 255), text: null, peer: null },
    ],
    [
      'nulls kept, missing bytes empty',
      { session_id: 's', ts: '08:15:02.007', direction: 'info', text: null, peer: null },
      { session_id: 's', ts: '08:15:02.007', direction: 'info', bytes: new Uint8Array(0), text: null, peer: null },
    ],
    [
      'bytes that are no array are empty',
      { session_id: 's', ts: '', direction: 'rx', bytes: '0102', text: null, peer: null },
      { session_id: 's', ts: '', direction: 'rx', bytes: new Uint8Array(0), text: null, peer: null },
    ],
    ['no session id', { direction: 'rx', bytes: [] }, null],
    ['not an object', 'frame', null],
    ['null', null, null],
    [
      'a number in place of the peer',
      { session_id: 's', ts: '08:15:02.007', direction: 'rx', bytes: [], text: null, peer: 5 },
      { session_id: 's', ts: '08:15:02.007', direction: 'rx', bytes: new Uint8Array(0), text: null, peer: null },
    ],
  ])('frame: %s', (_name, value, read) => {
    expect(readFrameEvent(value)).toEqual(read);
  });

  it.each<[string, unknown, unknown]>([
    [
      'null clients and message',
      { session_id: 's', state: 'connected', message: null, clients: null, listen_addr: '0.0.0.0:9000' },
      { session_id: 's', state: 'connected', message: null, clients: [], listen_addr: '0.0.0.0:9000' },
    ],
    ['an unknown state', { session_id: 's', state: 'constructor', message: null, clients: [] }, null],
    ['no state', { session_id: 's' }, null],
  ])('state: %s', (_name, value, read) => {
    expect(readStateEvent(value)).toEqual(read);
  });
});

// A clock driven by hand: frames run only when the test says a frame is drawn.
class ManualClock implements FlushClock {
  now = 0;
  isHidden = false;
  private next = 1;
  frames = new Map<number, () => void>();
  timers = new Map<number, { at: number; run: () => void }>();
  private visibility: (() => void)[] = [];

  requestFrame(run: () => void) {
    const id = this.next++;
    this.frames.set(id, run);
    return id;
  }
  cancelFrame(id: number) {
    this.frames.delete(id);
  }
  setTimer(run: () => void, ms: number) {
    const id = this.next++;
    this.timers.set(id, { at: this.now + ms, run });
    return id;
  }
  clearTimer(id: number) {
    this.timers.delete(id);
  }
  hidden() {
    return this.isHidden;
  }
  onVisibilityChange(run: () => void) {
    this.visibility.push(run);
    return () => {
      this.visibility = this.visibility.filter((r) => r !== run);
    };
  }
  drawFrame() {
    const due = [...this.frames.values()];
    this.frames.clear();
    due.forEach((run) => run());
  }
  advance(ms: number) {
    this.now += ms;
    for (const [id, t] of [...this.timers]) {
      if (t.at <= this.now && this.timers.delete(id)) t.run();
    }
  }
  setHidden(hidden: boolean) {
    this.isHidden = hidden;
    this.visibility.forEach((run) => run());
  }
}

describe('the event queue', () => {
  const state = (n: number): SessionEvent => ({
    type: 'state',
    event: { session_id: 'a', state: 'connected', message: String(n), clients: [], listen_addr: null },
  });

  const setup = () => {
    const clock = new ManualClock();
    const batches: SessionEvent[][] = [];
    const queue = createEventQueue((batch) => batches.push(batch), clock);
    return { clock, batches, queue };
  };

  it('applies everything queued before a drawn frame as one batch, in arrival order', () => {
    const { clock, batches, queue } = setup();
    queue.push(state(1));
    queue.push(state(2));
    expect(batches).toEqual([]);
    clock.drawFrame();
    queue.push(state(3));
    clock.drawFrame();
    clock.drawFrame();
    expect(batches).toEqual([[state(1), state(2)], [state(3)]]);
    // The frame's backstop timer went with the flush.
    expect(clock.timers.size).toBe(0);
  });

  it('falls back to a timer while the window is hidden, also for a frame already asked for', () => {
    const { clock, batches, queue } = setup();
    queue.push(state(1));
    clock.setHidden(true);
    clock.drawFrame(); // a hidden window draws nothing; the request was withdrawn anyway
    expect(batches).toEqual([]);
    clock.advance(HIDDEN_FLUSH_MS);
    expect(batches).toEqual([[state(1)]]);
    queue.push(state(2));
    expect(clock.frames.size).toBe(0);
    clock.advance(HIDDEN_FLUSH_MS);
    expect(batches).toHaveLength(2);
    clock.setHidden(false);
    queue.push(state(3));
    clock.drawFrame();
    expect(batches).toHaveLength(3);
  });

  it('flushes by its backstop when a visible window stops drawing', () => {
    const { clock, batches, queue } = setup();
    queue.push(state(1));
    clock.advance(FRAME_BACKSTOP_MS);
    expect(batches).toEqual([[state(1)]]);
    clock.drawFrame();
    expect(batches).toHaveLength(1);
  });

  it('applies nothing after dispose and leaves nothing scheduled', () => {
    const { clock, batches, queue } = setup();
    queue.push(state(1));
    queue.dispose();
    queue.push(state(2));
    clock.setHidden(true);
    clock.drawFrame();
    clock.advance(10 * FRAME_BACKSTOP_MS);
    expect(batches).toEqual([]);
    expect(clock.frames.size + clock.timers.size).toBe(0);
  });
});
