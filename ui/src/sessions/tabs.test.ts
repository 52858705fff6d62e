import { describe, expect, it } from 'vitest';
import { FrameList } from './frameList';
import type { FrameEvent, SessionConfig, SessionState, StateEvent } from '../bridge/types';
import { pollSetupFor } from '../modbus/setup';
import { readFrameEvent } from './events';
import { defaultConfig } from './kinds';
import {
  FRAME_CAP,
  addSubscription,
  appendFrame,
  appendFrames,
  applyState,
  changeConfig,
  clearFrames,
  closeNeedsSession,
  closeTab,
  createTab,
  emptyTabList,
  makeTab,
  removeSubscription,
  retargetBroker,
  setConnecting,
  setOpenFailed,
  tabNumber,
  type SessionTab,
  type TabList,
} from './tabs';
import { testTab } from './testing';

const tab = (id: string, over: Partial<SessionTab> = {}): SessionTab => testTab(id, 'tcp_client', over);

const list = (ids: string[], activeId: string): TabList => ({ tabs: ids.map((id) => tab(id)), activeId });

const frame = (n: number, session = 'a'): FrameEvent => ({
  session_id: session,
  ts: '08:15:02.007',
  direction: 'rx',
  bytes: Uint8Array.of(n & 0xff),
  text: String(n),
  peer: null,
});

describe('creating tabs', () => {
  it('appends the new tab, makes it active and numbers tabs by kind', () => {
    let l = emptyTabList;
    l = createTab(l, tab('a'));
    l = createTab(l, testTab('b', 'udp'));
    expect(l.activeId).toBe('b');
    expect(l.tabs.map((t) => t.id)).toEqual(['a', 'b']);
    expect(tabNumber(l.tabs, 'tcp_client')).toBe(2);
    expect(tabNumber(l.tabs, 'udp')).toBe(2);
    expect(tabNumber(l.tabs, 'mqtt')).toBe(1);
    // The first closed, the next of its kind gets the same number again.
    expect(tabNumber(closeTab(l, 'a').tabs, 'tcp_client')).toBe(1);
  });

  it('starts idle and empty, with a Modbus setup only when one is given', () => {
    const plain = makeTab({ id: 'x', name: 'n', config: defaultConfig('tcp_client') });
    expect(plain).toEqual({
      id: 'x',
      name: 'n',
      config: defaultConfig('tcp_client'),
      state: 'disconnected',
      message: '',
      clients: [],
      frames: FrameList.empty(),
      paused: false,
      subscriptions: [],
      nextSeq: 0,
    });
    expect('modbus' in plain).toBe(false);
    const setup = pollSetupFor(null, 1);
    expect(makeTab({ id: 'y', name: 'n', config: defaultConfig('modbus_tcp'), modbus: setup }).modbus).toBe(setup);
  });
});

describe('closing a tab', () => {
  it.each<[string, string[], string, string, string[], string]>([
    ['the active middle of three: the one right of it', ['a', 'b', 'c'], 'b', 'b', ['a', 'c'], 'c'],
    ['the active last: the new last', ['a', 'b', 'c'], 'c', 'c', ['a', 'b'], 'b'],
    ['the active first', ['a', 'b', 'c'], 'a', 'a', ['b', 'c'], 'b'],
    ['an inactive tab keeps the active one', ['a', 'b', 'c'], 'c', 'a', ['b', 'c'], 'c'],
    ['the only tab leaves none', ['a'], 'a', 'a', [], ''],
    ['an unknown id changes nothing', ['a', 'b'], 'a', 'zz', ['a', 'b'], 'a'],
  ])('%s', (_name, ids, active, closed, remaining, nextActive) => {
    const after = closeTab(list(ids, active), closed);
    expect(after.tabs.map((t) => t.id)).toEqual(remaining);
    expect(after.activeId).toBe(nextActive);
  });

  it.each<[SessionState, boolean]>([
    ['connected', true],
    ['connecting', true],
    ['disconnecting', true],
    ['error', false],
    ['disconnected', false],
  ])('a %s tab needs its session closed: %s', (state, needs) => {
    expect(closeNeedsSession({ tabs: [tab('a', { state })], activeId: 'a' }, 'a')).toBe(needs);
    expect(closeNeedsSession(emptyTabList, 'a')).toBe(false);
  });
});

describe('changes by id', () => {
  it('never bring a closed tab back and keep the list when nothing changes', () => {
    const l = list(['a'], 'a');
    const changes: ((l: TabList) => TabList)[] = [
      (l) => setConnecting(l, 'gone'),
      (l) => setOpenFailed(l, 'gone', '端口不能为 0'),
      (l) => changeConfig(l, 'gone', defaultConfig('udp')),
      (l) => addSubscription(l, 'gone', 't', 0),
      (l) => clearFrames(l, 'a'), // already empty
    ];
    for (const change of changes) expect(change(l)).toBe(l);
  });

  it('a kind change to Modbus gives a tab without a setup one for its unit or slave, and keeps one it holds', () => {
    const rtu = { ...defaultConfig('modbus_rtu'), slave_id: 7 } as SessionConfig;
    let l = changeConfig(list(['a'], 'a'), 'a', rtu);
    const setup = l.tabs[0]!.modbus;
    expect(setup).toMatchObject({ version: 1, log: false, polls: [{ slave: 7 }] });
    l = changeConfig(l, 'a', defaultConfig('tcp_client'));
    l = changeConfig(l, 'a', defaultConfig('modbus_tcp'));
    expect(l.tabs[0]!.modbus).toBe(setup);
    expect('modbus' in changeConfig(list(['b'], 'b'), 'b', defaultConfig('udp')).tabs[0]!).toBe(false);
  });

  it('connecting, then a refused open', () => {
    const start = list(['a', 'b'], 'a');
    let l = setConnecting(start, 'b');
    expect(l.tabs[1]).toMatchObject({ state: 'connecting', message: 'connectingNow' });
    l = setOpenFailed(l, 'b', '会话仍在运行');
    expect(l.tabs[1]).toMatchObject({ state: 'error', message: '会话仍在运行' });
    // The other tab is the same record: its view has nothing to draw again.
    expect(l.tabs[0]).toBe(start.tabs[0]);
  });

  it('a subscription again moves to the end with its new QoS; unsubscribe removes it', () => {
    let l = list(['m'], 'm');
    l = addSubscription(l, 'm', 'a/#', 0);
    l = addSubscription(l, 'm', 'b', 1);
    l = addSubscription(l, 'm', 'a/#', 2);
    expect(l.tabs[0]!.subscriptions).toEqual([
      { topic: 'b', qos: 1 },
      { topic: 'a/#', qos: 2 },
    ]);
    l = removeSubscription(l, 'm', 'b');
    expect(l.tabs[0]!.subscriptions).toEqual([{ topic: 'a/#', qos: 2 }]);
  });
});

describe('broker retargeting', () => {
  const mqtt = (id: string, state: SessionState): SessionTab =>
    tab(id, { state, config: { ...(defaultConfig('mqtt') as object), host: '192.168.1.5', port: 1883 } as SessionTab['config'] });
  it.each<[string, SessionTab[], string, boolean]>([
    ['the active idle MQTT tab', [mqtt('m', 'disconnected'), tab('t')], 'm', true],
    ['an active MQTT tab in error is idle too', [mqtt('m', 'error')], 'm', true],
    ['a connected MQTT tab stays', [mqtt('m', 'connected')], 'm', false],
    ['a connecting MQTT tab stays', [mqtt('m', 'connecting')], 'm', false],
    ['an inactive MQTT tab stays', [mqtt('m', 'disconnected'), tab('t')], 't', false],
    ['no active tab', [mqtt('m', 'disconnected')], '', false],
  ])('%s', (_name, tabs, activeId, moves) => {
    const before: TabList = { tabs, activeId };
    const after = retargetBroker(before, 1884);
    if (!moves) {
      expect(after).toBe(before);
      return;
    }
    const moved = after.tabs.find((t) => t.id === activeId)!;
    expect(moved.config).toMatchObject({ kind: 'mqtt', host: '127.0.0.1', port: 1884, client_id: '' });
    expect(after.tabs.filter((t) => t.id !== activeId)).toEqual(tabs.filter((t) => t.id !== activeId));
  });
});

describe('state events', () => {
  const event = (over: Partial<StateEvent>): StateEvent => ({
    session_id: 'a',
    state: 'connected',
    message: null,
    clients: [],
    listen_addr: null,
    ...over,
  });
  it.each<[string, Partial<SessionTab>, Partial<StateEvent>, Partial<SessionTab>]>([
    ['a null message clears connectingNow', { state: 'connecting', message: 'connectingNow' }, {}, { state: 'connected', message: '' }],
    ['the message is taken', {}, { state: 'error', message: '连接失败' }, { state: 'error', message: '连接失败' }],
    [
      'the clients are taken',
      {},
      { clients: [{ id: 'c10', peer: '127.0.0.1:5' }, { id: 'c2', peer: '127.0.0.1:6' }] },
      { state: 'connected', clients: [{ id: 'c10', peer: '127.0.0.1:5' }, { id: 'c2', peer: '127.0.0.1:6' }] },
    ],
    ['null clients give an empty list', { clients: [{ id: 'c1', peer: 'p' }] }, { clients: null as never }, { state: 'connected', clients: [] }],
  ])('%s', (_name, before, over, after) => {
    const t = tab('a', before);
    const next = applyState(t, event(over));
    expect(next).toEqual({ ...t, ...after });
  });
});

describe('frames', () => {
  it('keeps the newest 5000 in arrival order, numbering every frame', () => {
    let t = tab('a');
    for (let n = 0; n < FRAME_CAP + 1; n++) t = appendFrame(t, frame(n));
    const frames = t.frames.slice();
    expect(frames).toHaveLength(FRAME_CAP);
    expect(frames[0]!.text).toBe('1');
    expect(frames[FRAME_CAP - 1]!.text).toBe(String(FRAME_CAP));
    expect(frames.every((f, i) => f.seq === i + 1)).toBe(true);
    expect(t.nextSeq).toBe(FRAME_CAP + 1);
  });

  it('a clear empties the list and later frames number on', () => {
    let l: TabList = { tabs: [tab('a')], activeId: 'a' };
    l = { ...l, tabs: [appendFrames(l.tabs[0]!, [frame(1), frame(2)])] };
    l = clearFrames(l, 'a');
    expect(l.tabs[0]!.frames.slice()).toEqual([]);
    const t = appendFrame(l.tabs[0]!, frame(3));
    expect(t.frames.slice().map((f) => [f.seq, f.text])).toEqual([[2, '3']]);
  });

  it("a closed tab's released frames free their bytes, and another tab's keep theirs", () => {
    // The bytes as the page keeps them, read from the events as they come.
    const event = (session: string, n: number) =>
      readFrameEvent({ session_id: session, ts: '', direction: 'rx', bytes: [n, n + 1], text: null, peer: null })!;
    const closed = appendFrames(tab('r1'), [event('r1', 1), event('r1', 2)]);
    const open = appendFrames(tab('r2'), [event('r2', 3)]);
    const frames = [...closed.frames.slice(), ...open.frames.slice()];
    closed.frames.release();
    expect(frames.map((f) => f.bytes.length)).toEqual([0, 0, 2]);
    expect(Array.from(open.frames.at(0)!.bytes)).toEqual([3, 4]);
  });

  // A small cap makes the same crossings as the real one with little copying.
  const cap = 40;
  it.each<[string, number, number]>([
    ['a batch into a full list', cap, 7],
    ['a batch larger than the cap into a list', 3, cap + 25],
    ['a batch of exactly the cap into an empty list', 0, cap],
    ['a batch that fills a list to the cap', 15, cap - 15],
  ])('%s equals appending one by one', (_name, before, batch) => {
    let start = tab('a');
    for (let n = 0; n < before; n++) start = appendFrame(start, frame(n), cap);
    const events = Array.from({ length: batch }, (_, i) => frame(before + i));
    let oneByOne = start;
    for (const e of events) oneByOne = appendFrame(oneByOne, e, cap);
    expect(appendFrames(start, events, cap)).toEqual(oneByOne);
  });
});
