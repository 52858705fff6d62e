import { StrictMode } from 'react';
import { act, cleanup, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as bridge from '../bridge/bridge';
import type { FrameEventJson, StateEvent } from '../bridge/types';
import { I18nProvider } from '../i18n/I18nProvider';
import { HISTORY_VIEW_MS } from '../history/historyStore';
import { App, TABS_APPLIED_EVENT } from './App';
import { countsOf } from './renderCounts';

vi.setConfig({ testTimeout: 30_000 });

// Each component outside the log counts its own renders.
const countedExport = vi.hoisted(
  () => (name: string) => async (real: () => Promise<unknown>) => {
    const { counted } = await import('./renderCounts');
    const m = (await real()) as Record<string, Parameters<typeof counted>[1]>;
    return { ...m, [name]: counted(name, m[name]!) };
  },
);
vi.mock('./Toolbar', countedExport('Toolbar'));
vi.mock('../connection/ConnectionCard', countedExport('ConnectionCard'));
vi.mock('../send/SendBar', countedExport('SendBar'));
vi.mock('../history/HistoryPane', countedExport('HistoryPane'));
vi.mock('../mqtt/MqttPanel', countedExport('MqttPanel'));
vi.mock('../mqtt/BrokerCard', countedExport('BrokerCard'));
vi.mock('../modbus/ModbusPanel', countedExport('ModbusPanel'));
vi.mock('../traffic/TrafficView', countedExport('TrafficView'));

vi.mock('../bridge/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../bridge/bridge')>();
  return {
    ...real,
    listenFrames: vi.fn(),
    listenStates: vi.fn(),
    mqttBrokerStatus: vi.fn(),
    listSerialPorts: vi.fn(),
    listLocalIps: vi.fn(),
    modbusRead: vi.fn(),
  };
});

const mocked = vi.mocked(bridge);
let frameHandlers: ((f: unknown) => void)[];
let stateHandlers: ((s: unknown) => void)[];

beforeEach(() => {
  localStorage.clear();
  frameHandlers = [];
  stateHandlers = [];
  const subscribe = (list: () => ((e: unknown) => void)[]) => (handler: (e: unknown) => void) => {
    list().push(handler);
    return Promise.resolve(() => {});
  };
  mocked.listenFrames.mockImplementation(subscribe(() => frameHandlers) as never);
  mocked.listenStates.mockImplementation(subscribe(() => stateHandlers) as never);
  mocked.mqttBrokerStatus.mockResolvedValue({ running: false, port: 0, addresses: [] });
  mocked.listSerialPorts.mockResolvedValue([]);
  mocked.listLocalIps.mockResolvedValue([]);
  // A poll read that is never answered: the panel stays as it is drawn.
  mocked.modbusRead.mockReturnValue(new Promise(() => {}));
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.clearAllMocks();
});

const outside = ['Toolbar', 'ConnectionCard', 'SendBar', 'HistoryPane', 'MqttPanel', 'BrokerCard', 'ModbusPanel'];

const drawFrame = () => act(() => new Promise<void>((done) => requestAnimationFrame(() => setTimeout(done, 0))));

const frame = (session_id: string, n: number, direction: FrameEventJson['direction'] = 'rx'): FrameEventJson => ({
  session_id,
  ts: '08:15:02.007',
  direction,
  bytes: Array.from(new TextEncoder().encode(`frame ${n}`)),
  text: null,
  peer: '127.0.0.1:5000',
});

const connected = (session_id: string): StateEvent => ({
  session_id,
  state: 'connected',
  message: null,
  clients: [],
  listen_addr: null,
});

// The tab list that App renders last: its ids are the tabs' element keys.
let lastApplied: Record<string, number> = {};
const onApplied = (e: Event) => (lastApplied = (e as CustomEvent<Record<string, number>>).detail);

async function openTab(user: ReturnType<typeof userEvent.setup>, label: string): Promise<string> {
  const before = new Set(Object.keys(lastApplied));
  await user.click(screen.getByRole('button', { name: 'New session' }));
  await user.click(screen.getByRole('menuitem', { name: label }));
  const id = Object.keys(lastApplied).find((k) => !before.has(k))!;
  stateHandlers.forEach((h) => h(connected(id)));
  await drawFrame();
  return id;
}

describe('a batch of frames for the shown tab', () => {
  it.each(['TCP client', 'MQTT', 'Modbus TCP'])('renders nothing of a %s tab outside its log', async (label) => {
    window.addEventListener(TABS_APPLIED_EVENT, onApplied);
    const user = userEvent.setup();
    render(
      <StrictMode>
        <I18nProvider>
          <App />
        </I18nProvider>
      </StrictMode>,
    );
    await act(async () => {});
    const id = await openTab(user, label);
    // Let the history catch up with what opening the tab did.
    await act(() => new Promise((done) => setTimeout(done, HISTORY_VIEW_MS + 50)));

    // From here on the clock is the test's: a drawn frame is 16 ms whatever the machine's load.
    vi.useFakeTimers();
    const nextFrame = () => act(() => vi.advanceTimersToNextFrame());
    // Counted when the batch has been committed, before anything that follows it.
    let atCommit: Record<string, number> | null = null;
    const atApplied = () => (atCommit ??= countsOf(outside));
    const before = countsOf(outside);
    const log = countsOf(['TrafficView']).TrafficView!;
    window.addEventListener(TABS_APPLIED_EVENT, atApplied);
    for (let n = 0; n < 40; n++) frameHandlers.forEach((h) => h(frame(id, n, n % 4 === 0 ? 'tx' : 'rx')));
    nextFrame();
    window.removeEventListener(TABS_APPLIED_EVENT, atApplied);
    expect(atCommit).toEqual(before);
    expect(countsOf(['TrafficView']).TrafficView).toBeGreaterThan(log);
    // Only the history pane follows later, for the received payloads, and once for several
    // batches; nothing else moves.
    const history = countsOf(['HistoryPane']).HistoryPane!;
    for (let batch = 1; batch < 4; batch++) {
      for (let n = 0; n < 10; n++) frameHandlers.forEach((h) => h(frame(id, 100 * batch + n)));
      nextFrame();
    }
    act(() => vi.advanceTimersByTime(HISTORY_VIEW_MS));
    const after = countsOf(outside);
    expect({ ...after, HistoryPane: 0 }).toEqual({ ...before, HistoryPane: 0 });
    // Under StrictMode a render runs twice: at most two publications for four batches.
    expect(after.HistoryPane! - history).toBeGreaterThan(0);
    expect(after.HistoryPane! - history).toBeLessThanOrEqual(4);
    expect(document.querySelector('.history-item .line')?.textContent).toBe('frame 309');
    window.removeEventListener(TABS_APPLIED_EVENT, onApplied);
  });
});
