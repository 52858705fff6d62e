// The open tabs and the active one, and every change made to them, as pure functions of the
// newest list. App applies them only through functional state updates, so frame and state
// events, command completions and the user's own actions never undo one another; a change aimed
// at a tab that has been closed meanwhile finds nothing and brings nothing back.
import type {
  ClientInfo,
  FrameEvent,
  SessionConfig,
  SessionKind,
  SessionState,
  StateEvent,
} from '../bridge/types';
import { pollSetupFor, type PollSetup } from '../modbus/setup';
import { FrameList } from './frameList';
import { isLiveState } from './kinds';

// A frame as the tab keeps it: the event plus its number in the tab's arrival order. The
// number is never reused (it goes on counting across the cap and a clear), so it serves as the
// row key and tells what has already been taken from the list.
export interface TabFrame extends FrameEvent {
  seq: number;
}

export interface Subscription {
  topic: string;
  qos: number;
}

export interface SessionTab {
  id: string;
  name: string;
  config: SessionConfig;
  state: SessionState;
  message: string;
  clients: ClientInfo[];
  frames: FrameList<TabFrame>;
  paused: boolean;
  subscriptions: Subscription[];
  modbus?: PollSetup;
  // The seq the next frame will get.
  nextSeq: number;
}

export interface TabList {
  tabs: SessionTab[];
  // Empty, or an id no tab has, means no tab is active.
  activeId: string;
}

export const emptyTabList: TabList = { tabs: [], activeId: '' };

export const FRAME_CAP = 5000;

export interface NewTab {
  id: string;
  name: string;
  config: SessionConfig;
  modbus?: PollSetup;
}

// A tab's list of frames, empty; released once its tab is closed, it frees its frames' bytes.
function noFrames(): FrameList<TabFrame> {
  return FrameList.empty(freeBytes);
}

// The memory of a frame's bytes, given back there and then. The engine frees it only when a full
// collection finds the frame gone, and a page that goes idle once a tab is closed may run none
// for minutes: a closed tab kept tens of megabytes of bytes long after it let go of its frames.
// Detaching a buffer frees it at once; an engine without transfer() moves the memory to a copy
// no one holds, for its collector. Either way the frame's bytes read as empty after, so only a
// buffer the frame has to itself is detached.
function freeBytes(frames: readonly TabFrame[]): void {
  for (const { bytes } of frames) {
    const buffer = bytes.buffer as ArrayBuffer & { transfer?: (length: number) => ArrayBuffer };
    if (bytes.length === 0 || bytes.byteOffset !== 0 || bytes.byteLength !== buffer.byteLength) continue;
    if (typeof buffer.transfer === 'function') buffer.transfer(0);
    else structuredClone(buffer, { transfer: [buffer] });
  }
}

export function makeTab({ id, name, config, modbus }: NewTab): SessionTab {
  const tab: SessionTab = {
    id,
    name,
    config,
    state: 'disconnected',
    message: '',
    clients: [],
    frames: noFrames(),
    paused: false,
    subscriptions: [],
    nextSeq: 0,
  };
  if (modbus !== undefined) tab.modbus = modbus;
  return tab;
}

// A new Modbus tab's poll setup: the stored one as it is cleaned, else one device for the
// configuration's unit or slave. Other kinds carry none, whatever they were given.
export function tabPollSetup(config: SessionConfig, stored?: unknown): PollSetup | undefined {
  if (config.kind === 'modbus_tcp') return pollSetupFor(stored ?? null, config.unit_id);
  if (config.kind === 'modbus_rtu') return pollSetupFor(stored ?? null, config.slave_id);
  return undefined;
}

// The number a new tab of this kind gets in its default name.
export function tabNumber(tabs: readonly SessionTab[], kind: SessionKind): number {
  return tabs.filter((t) => t.config.kind === kind).length + 1;
}

export function activeTab(list: TabList): SessionTab | null {
  return list.tabs.find((t) => t.id === list.activeId) ?? null;
}

// The tabs as the tab bar needs them: the earlier list while every tab still has the id, the
// configuration and the state the bar shows, so that frames alone leave the bar as it was.
export function tabBarList(shown: readonly SessionTab[], tabs: readonly SessionTab[]): readonly SessionTab[] {
  if (shown === tabs) return shown;
  if (shown.length !== tabs.length) return tabs;
  for (let i = 0; i < tabs.length; i++) {
    const a = shown[i]!;
    const b = tabs[i]!;
    if (a.id !== b.id || a.config !== b.config || a.state !== b.state) return tabs;
  }
  return shown;
}

export function createTab(list: TabList, tab: SessionTab): TabList {
  return { tabs: [...list.tabs, tab], activeId: tab.id };
}

export function selectTab(list: TabList, id: string): TabList {
  return list.activeId === id ? list : { ...list, activeId: id };
}

// The closed tab's successor takes its place when it was active: the one right of it, else the
// new last, else none.
export function closeTab(list: TabList, id: string): TabList {
  const at = list.tabs.findIndex((t) => t.id === id);
  if (at < 0) return list;
  const tabs = list.tabs.filter((_, i) => i !== at);
  if (list.activeId !== id) return { tabs, activeId: list.activeId };
  const next = tabs[Math.min(at, tabs.length - 1)];
  return { tabs, activeId: next ? next.id : '' };
}

// Whether closing this tab has to close its session as well.
export function closeNeedsSession(list: TabList, id: string): boolean {
  const tab = list.tabs.find((t) => t.id === id);
  return tab !== undefined && isLiveState(tab.state);
}

// The one way a single tab changes: found by id in the newest list; the list itself is kept
// (same object) when no tab has the id or the change changes nothing.
export function updateTab(list: TabList, id: string, change: (tab: SessionTab) => SessionTab): TabList {
  const at = list.tabs.findIndex((t) => t.id === id);
  if (at < 0) return list;
  const old = list.tabs[at]!;
  const next = change(old);
  if (next === old) return list;
  const tabs = list.tabs.slice();
  tabs[at] = next;
  return { ...list, tabs };
}

// A tab changed to a Modbus kind that holds no poll setup yet gets a new one, or it would have no
// poll panel; one it holds already (from an earlier Modbus kind) is kept. The new setup draws a
// random device id, so it is made by the caller, outside any state updater, and handed in.
export function changeConfig(
  list: TabList,
  id: string,
  config: SessionConfig,
  newSetup: PollSetup | undefined = tabPollSetup(config),
): TabList {
  return updateTab(list, id, (t) => {
    const modbus = t.modbus ?? newSetup;
    return modbus === undefined ? { ...t, config } : { ...t, config, modbus };
  });
}

export function changeModbus(list: TabList, id: string, modbus: PollSetup): TabList {
  return updateTab(list, id, (t) => ({ ...t, modbus }));
}

export function setConnecting(list: TabList, id: string): TabList {
  return updateTab(list, id, (t) => ({ ...t, state: 'connecting', message: 'connectingNow' }));
}

export function setOpenFailed(list: TabList, id: string, message: string): TabList {
  return updateTab(list, id, (t) => ({ ...t, state: 'error', message }));
}

export function setMessage(list: TabList, id: string, message: string): TabList {
  return updateTab(list, id, (t) => ({ ...t, message }));
}

export function togglePaused(list: TabList, id: string): TabList {
  return updateTab(list, id, (t) => ({ ...t, paused: !t.paused }));
}

export function clearFrames(list: TabList, id: string): TabList {
  return updateTab(list, id, (t) => (t.frames.length === 0 ? t : { ...t, frames: noFrames() }));
}

// A topic subscribed again moves to the end with its new QoS.
export function addSubscription(list: TabList, id: string, topic: string, qos: number): TabList {
  return updateTab(list, id, (t) => ({
    ...t,
    subscriptions: [...t.subscriptions.filter((s) => s.topic !== topic), { topic, qos }],
  }));
}

export function removeSubscription(list: TabList, id: string, topic: string): TabList {
  return updateTab(list, id, (t) => ({
    ...t,
    subscriptions: t.subscriptions.filter((s) => s.topic !== topic),
  }));
}

// After a broker start: the tab active at the answer, when it is an idle MQTT tab, is pointed
// at the broker's real port on this machine; every other tab stays as it is.
export function retargetBroker(list: TabList, port: number): TabList {
  return updateTab(list, list.activeId, (t) =>
    t.config.kind === 'mqtt' && !isLiveState(t.state)
      ? { ...t, config: { ...t.config, host: '127.0.0.1', port } }
      : t,
  );
}

// The session's state as the event tells it; no other field changes.
export function applyState(tab: SessionTab, event: StateEvent): SessionTab {
  return {
    ...tab,
    state: event.state,
    message: event.message ?? '',
    clients: event.clients ?? [],
  };
}

// The newest `cap` of the old and new frames together, each new frame numbered on from the tab's
// counter.
export function appendFrames(tab: SessionTab, events: readonly FrameEvent[], cap = FRAME_CAP): SessionTab {
  if (events.length === 0) return tab;
  const fresh = Math.min(events.length, cap);
  const skipped = events.length - fresh;
  const added: TabFrame[] = [];
  for (let i = skipped; i < events.length; i++) added.push({ ...events[i]!, seq: tab.nextSeq + i });
  return { ...tab, frames: tab.frames.append(added, cap), nextSeq: tab.nextSeq + events.length };
}

export function appendFrame(tab: SessionTab, event: FrameEvent, cap = FRAME_CAP): SessionTab {
  return appendFrames(tab, [event], cap);
}
