import { StrictMode } from 'react';
import { act, cleanup, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as bridge from '../bridge/bridge';
import type { BrokerStatus, FrameEventJson, SessionConfig, StateEvent } from '../bridge/types';
import { I18nProvider } from '../i18n/I18nProvider';
import type { ProfilesDrawerProps } from '../profiles/profilesDrawerProps';
import { defaultConfig } from '../sessions/kinds';
import { FRAME_CAP } from '../sessions/tabs';
import { App, TABS_APPLIED_EVENT, keepsNativeMenu } from './App';
import type { SessionViewProps } from './sessionViewProps';

// Whole user flows: on a busy machine they take far longer than the default bound.
vi.setConfig({ testTimeout: 30_000 });

// The stage is swapped for a recorder of what App hands to the session view.
const view = vi.hoisted(() => ({ props: null as SessionViewProps | null }));
vi.mock('./SessionView', () => ({
  SessionView: (props: SessionViewProps) => {
    view.props = props;
    return null;
  },
}));
const drawer = vi.hoisted(() => ({ props: null as ProfilesDrawerProps | null }));
vi.mock('../profiles/ProfilesDrawer', () => ({
  ProfilesDrawer: (props: ProfilesDrawerProps) => {
    drawer.props = props;
    return null;
  },
}));

vi.mock('../bridge/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../bridge/bridge')>();
  return {
    ...real,
    listenFrames: vi.fn(),
    listenStates: vi.fn(),
    sessionOpen: vi.fn(),
    sessionClose: vi.fn(),
    sessionSend: vi.fn(),
    mqttPublish: vi.fn(),
    modbusRead: vi.fn(),
    modbusWrite: vi.fn(),
    mqttSubscribe: vi.fn(),
    mqttUnsubscribe: vi.fn(),
    mqttBrokerStart: vi.fn(),
    mqttBrokerStop: vi.fn(),
    mqttBrokerStatus: vi.fn(),
    listSerialPorts: vi.fn(),
    listLocalIps: vi.fn(),
  };
});

const mocked = vi.mocked(bridge);
let frameHandlers: ((f: FrameEventJson) => void)[];
let stateHandlers: ((s: StateEvent) => void)[];

function subscribe<T>(list: () => T[]) {
  return (handler: T) => {
    list().push(handler);
    return Promise.resolve(() => {
      const all = list();
      all.splice(all.indexOf(handler), 1);
    });
  };
}

beforeEach(() => {
  view.props = null;
  frameHandlers = [];
  stateHandlers = [];
  mocked.listenFrames.mockImplementation(subscribe(() => frameHandlers));
  mocked.listenStates.mockImplementation(subscribe(() => stateHandlers));
  drawer.props = null;
  for (const command of [
    mocked.sessionOpen,
    mocked.sessionClose,
    mocked.sessionSend,
    mocked.mqttPublish,
    mocked.modbusWrite,
    mocked.mqttSubscribe,
    mocked.mqttUnsubscribe,
  ]) {
    command.mockResolvedValue(null);
  }
  mocked.mqttBrokerStatus.mockResolvedValue({ running: false, port: 0, addresses: [] });
  mocked.listSerialPorts.mockResolvedValue([{ name: '/dev/ttyUSB0', kind: 'USB' }]);
  mocked.listLocalIps.mockResolvedValue([{ address: '192.168.1.5', name: 'eth0' }]);
});

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

async function renderApp() {
  const user = userEvent.setup();
  render(
    <StrictMode>
      <I18nProvider>
        <App />
      </I18nProvider>
    </StrictMode>,
  );
  await act(async () => {}); // the subscriptions and the status answer
  return user;
}

async function create(user: ReturnType<typeof userEvent.setup>, label: string) {
  await user.click(screen.getByRole('button', { name: 'New session' }));
  await user.click(screen.getByRole('menuitem', { name: label }));
}

const session = () => view.props!.session;
const tabTitles = () => screen.queryAllByRole('tab').map((t) => t.textContent);
const selectedTitle = () => screen.queryAllByRole('tab').find((t) => t.getAttribute('aria-selected') === 'true')?.textContent;

// Lets the queued events reach the state: one drawn frame.
const drawFrame = () => act(() => new Promise<void>((done) => requestAnimationFrame(() => setTimeout(done, 0))));

const frame = (session_id: string, n: number): FrameEventJson => ({
  session_id,
  ts: '08:15:02.007',
  direction: 'rx',
  bytes: [n & 0xff],
  text: null,
  peer: String(n),
});

const stateEvent = (session_id: string, over: Partial<StateEvent> = {}): StateEvent => ({
  session_id,
  state: 'connected',
  message: null,
  clients: [],
  listen_addr: null,
  ...over,
});

const emit = {
  frame: (f: FrameEventJson) => frameHandlers.forEach((h) => h(f)),
  state: (s: StateEvent) => stateHandlers.forEach((h) => h(s)),
};

describe('tabs', () => {
  it('opens every kind from the menu, names tabs by kind and number, and repeats numbers after a close', async () => {
    const user = await renderApp();
    expect(screen.queryAllByRole('tab')).toEqual([]);
    expect(session()).toBeNull();
    await create(user, 'TCP client');
    await create(user, 'TCP client');
    expect(session()!.name).toBe('TCP client 2');
    await create(user, 'Serial');
    await create(user, 'Modbus RTU');
    expect(tabTitles()).toEqual(['TCP-C :9000', 'TCP-C :9000', 'Serial', 'Modbus RTU']);
    // A Modbus tab comes with a poll setup for its slave.
    expect(session()!.modbus?.polls).toHaveLength(1);
    await user.click(screen.getAllByRole('button', { name: 'Close TCP-C :9000' })[0]!);
    await create(user, 'TCP client');
    expect(session()).toMatchObject({ name: 'TCP client 2', config: defaultConfig('tcp_client') });
    // The ids are the backend session ids and never collide.
    const ids = new Set<string>();
    for (const title of screen.getAllByRole('tab')) {
      await user.click(title);
      ids.add(session()!.id);
    }
    expect(ids.size).toBe(4);
  });

  it('closing the active tab selects the one right of it, else the new last, else none', async () => {
    const user = await renderApp();
    for (const kind of ['TCP client', 'UDP', 'MQTT']) await create(user, kind);
    await user.click(screen.getByRole('tab', { name: /UDP/ }));
    await user.click(screen.getByRole('button', { name: 'Close UDP :9000' }));
    expect(selectedTitle()).toBe('MQTT 127.0.0.1');
    await user.click(screen.getByRole('button', { name: 'Close MQTT 127.0.0.1' }));
    expect(selectedTitle()).toBe('TCP-C :9000');
    await user.click(screen.getByRole('button', { name: 'Close TCP-C :9000' }));
    expect(tabTitles()).toEqual([]);
    expect(session()).toBeNull();
  });

  it('closing a live tab sends one session_close and drops its later events; an idle one sends none', async () => {
    const user = await renderApp();
    await create(user, 'TCP client');
    await create(user, 'UDP');
    const udp = session()!.id;
    act(() => view.props!.onConnect());
    expect(mocked.sessionOpen).toHaveBeenCalledTimes(1);
    expect(mocked.sessionOpen).toHaveBeenCalledWith(udp, defaultConfig('udp'));
    emit.state(stateEvent(udp));
    await drawFrame();
    expect(session()!.state).toBe('connected');
    await user.click(screen.getByRole('button', { name: 'Close UDP :9000' }));
    expect(mocked.sessionClose).toHaveBeenCalledTimes(1);
    expect(mocked.sessionClose).toHaveBeenCalledWith(udp);
    const before = session();
    emit.frame(frame(udp, 1));
    emit.state(stateEvent(udp, { state: 'disconnected' }));
    await drawFrame();
    expect(tabTitles()).toEqual(['TCP-C :9000']);
    expect(session()).toBe(before);
    await user.click(screen.getByRole('button', { name: 'Close TCP-C :9000' }));
    expect(mocked.sessionClose).toHaveBeenCalledTimes(1);
  });

  it('lets go of a closed tab\'s frames, and of no open tab\'s', async () => {
    const user = await renderApp();
    await create(user, 'TCP client');
    const tcp = session()!.id;
    await create(user, 'UDP');
    const udp = session()!.id;
    for (let n = 0; n < 3; n++) [tcp, udp].forEach((id) => emit.frame(frame(id, n)));
    await drawFrame();
    const closed = session()!.frames;
    expect(closed.length).toBe(3);
    await user.click(screen.getByRole('button', { name: 'Close UDP :9000' }));
    expect(closed.slice()).toEqual([]);
    expect(session()!.id).toBe(tcp);
    expect(session()!.frames.slice().map((f) => f.peer)).toEqual(['0', '1', '2']);
  });

  it('shows the browser menu only in fields and editable content', () => {
    document.body.innerHTML =
      '<div><input id="i"><textarea id="a"></textarea><select id="s"><option>x</option></select>' +
      '<div contenteditable="true"><b id="e">x</b></div><div contenteditable="TRUE" id="u"></div>' +
      '<button id="b">x</button><label><span id="l">x</span></label></div>';
    const at = (id: string) => document.getElementById(id);
    expect(['i', 'a', 's', 'e'].map((id) => keepsNativeMenu(at(id)))).toEqual([true, true, true, true]);
    expect(['u', 'b', 'l'].map((id) => keepsNativeMenu(at(id)))).toEqual([false, false, false]);
    expect(keepsNativeMenu(at('e')!.firstChild)).toBe(true);
    expect(keepsNativeMenu(null)).toBe(false);
    document.body.innerHTML = '';
  });
});

describe('events', () => {
  it('keep the newest 5000 frames per tab, the same as applying them one by one', async () => {
    const user = await renderApp();
    await create(user, 'TCP client');
    const a = session()!.id;
    await create(user, 'TCP server');
    const b = session()!.id;
    const applied: Record<string, number>[] = [];
    const onApplied = (e: Event) => applied.push((e as CustomEvent<Record<string, number>>).detail);
    window.addEventListener(TABS_APPLIED_EVENT, onApplied);
    // Two drawn frames' worth, interleaved with the other tab's frames and a stranger's.
    for (const [from, to] of [
      [0, 3000],
      [3000, FRAME_CAP + 1],
    ]) {
      for (let n = from!; n < to!; n++) {
        emit.frame(frame(b, n));
        if (n % 1000 === 0) emit.frame(frame(a, n));
        if (n % 777 === 0) emit.frame(frame('closed-long-ago', n));
      }
      await drawFrame();
    }
    window.removeEventListener(TABS_APPLIED_EVENT, onApplied);
    const shown = session()!;
    // The first frame dropped, the rest in arrival order, each numbered by its arrival.
    const expected = Array.from({ length: FRAME_CAP }, (_, i) => {
      const sent = frame(b, i + 1);
      return { ...sent, bytes: Uint8Array.from(sent.bytes), seq: i + 1 };
    });
    expect(shown.frames.slice()).toEqual(expected);
    expect(applied.at(-1)).toEqual({ [a]: 6, [b]: FRAME_CAP + 1 });
    await user.click(screen.getByRole('tab', { name: /TCP-C/ }));
    expect(session()!.frames.slice().map((f) => [f.seq, f.peer])).toEqual([0, 1, 2, 3, 4, 5].map((s) => [s, String(s * 1000)]));
  });

  it('apply state events: state, message or empty, clients, and nothing for an unknown session', async () => {
    const user = await renderApp();
    await create(user, 'TCP server');
    const id = session()!.id;
    act(() => view.props!.onConnect());
    expect(session()).toMatchObject({ state: 'connecting', message: 'connectingNow' });
    const clients = [
      { id: 'c10', peer: '127.0.0.1:40000' },
      { id: 'c2', peer: '127.0.0.1:40001' },
    ];
    emit.state(stateEvent(id, { state: 'connecting', message: '正在监听 127.0.0.1:9000' }));
    emit.state(stateEvent(id, { clients }));
    emit.state(stateEvent('nobody', { state: 'error', message: 'x' }));
    await drawFrame();
    expect(session()).toMatchObject({ state: 'connected', message: '', clients });
    emit.state({ ...stateEvent(id, { state: 'error', message: '连接已断开' }), clients: null as never });
    await drawFrame();
    expect(session()).toMatchObject({ state: 'error', message: '连接已断开', clients: [] });
  });
});

describe('session commands', () => {
  it('a refused open shows error with its text; a refused close keeps the state', async () => {
    const user = await renderApp();
    await create(user, 'TCP client');
    const id = session()!.id;
    mocked.sessionOpen.mockRejectedValueOnce('端口不能为 0');
    await act(async () => view.props!.onConnect());
    expect(session()).toMatchObject({ state: 'error', message: '端口不能为 0' });
    emit.state(stateEvent(id));
    await drawFrame();
    mocked.sessionClose.mockRejectedValueOnce('会话未连接');
    await act(async () => view.props!.onDisconnect());
    expect(session()).toMatchObject({ state: 'connected', message: '会话未连接' });
  });

  it('a completion updates the tab it started with, whichever is active, and never a closed one', async () => {
    const user = await renderApp();
    await create(user, 'MQTT');
    const mqtt = session()!.id;
    let answer!: () => void;
    mocked.mqttSubscribe.mockReturnValueOnce(new Promise((done) => (answer = () => done(null))));
    let subscribed!: Promise<void>;
    act(() => void (subscribed = view.props!.onSubscribe('a/#', 1)));
    await create(user, 'MQTT');
    await act(async () => {
      answer();
      await subscribed;
    });
    expect(session()!.subscriptions).toEqual([]);
    await user.click(screen.getAllByRole('tab')[0]!);
    expect(session()).toMatchObject({ id: mqtt, subscriptions: [{ topic: 'a/#', qos: 1 }] });

    mocked.mqttSubscribe.mockReturnValueOnce(new Promise((done) => (answer = () => done(null))));
    act(() => void (subscribed = view.props!.onSubscribe('b', 0)));
    await user.click(screen.getAllByRole('button', { name: 'Close MQTT 127.0.0.1' })[0]!);
    await act(async () => {
      answer();
      await subscribed;
    });
    expect(tabTitles()).toEqual(['MQTT 127.0.0.1']);
    expect(session()!.id).not.toBe(mqtt);
  });

  it('without an active tab, send, publish, subscribe and unsubscribe fail with err.noSession', async () => {
    await renderApp();
    const p = view.props!;
    const calls = [
      () => p.onSend('x', 'ascii', false, undefined),
      () => p.onPublish('t', 0, false, 'ascii', 'x'),
      () => p.onSubscribe('t', 0),
      () => p.onUnsubscribe('t'),
    ];
    for (const call of calls) await expect(call()).rejects.toThrow('err.noSession');
    expect(mocked.sessionSend).not.toHaveBeenCalled();
  });

  it('a subscription the broker refuses is not listed, and one it will not drop stays listed', async () => {
    const user = await renderApp();
    await create(user, 'MQTT');
    mocked.mqttSubscribe.mockRejectedValueOnce('会话未连接');
    await act(() => expect(view.props!.onSubscribe('plant/#', 1)).rejects.toBe('会话未连接'));
    expect(session()!.subscriptions).toEqual([]);

    await act(() => view.props!.onSubscribe('plant/#', 1));
    mocked.mqttUnsubscribe.mockRejectedValueOnce('会话未连接');
    await act(() => expect(view.props!.onUnsubscribe('plant/#')).rejects.toBe('会话未连接'));
    expect(session()!.subscriptions).toEqual([{ topic: 'plant/#', qos: 1 }]);
  });
});

describe('what App hands the bridge', () => {
  // Both values of every flag: a flag fixed to either one fails here.
  it('sends and publishes for the active tab with the caller\'s mode, flags and target unchanged', async () => {
    const user = await renderApp();
    await create(user, 'TCP server');
    const server = session()!.id;
    for (const [mode, appendCrc16, target] of [['hex', true, 'c2'], ['ascii', false, 'all']] as const) {
      await act(() => view.props!.onSend('01 02', mode, appendCrc16, target));
      expect(mocked.sessionSend).toHaveBeenLastCalledWith({ sessionId: server, mode, payload: '01 02', appendCrc16, target });
    }
    await create(user, 'MQTT');
    const mqtt = session()!.id;
    for (const [qos, retain, mode] of [[1, true, 'ascii'], [2, false, 'hex']] as const) {
      await act(() => view.props!.onPublish('plant/温度', qos, retain, mode, '21.5'));
      expect(mocked.mqttPublish).toHaveBeenLastCalledWith({ sessionId: mqtt, topic: 'plant/温度', qos, retain, mode, payload: '21.5' });
    }
    await act(() => view.props!.onSubscribe('plant/#', 2));
    expect(mocked.mqttSubscribe).toHaveBeenLastCalledWith(mqtt, 'plant/#', 2);
    await act(() => view.props!.onUnsubscribe('plant/#'));
    expect(mocked.mqttUnsubscribe).toHaveBeenLastCalledWith(mqtt, 'plant/#');
    expect(mocked.sessionSend).toHaveBeenCalledTimes(2);
    expect(mocked.mqttPublish).toHaveBeenCalledTimes(2);
  });

  it('connects the active tab with its configuration and closes it by its id', async () => {
    const user = await renderApp();
    await create(user, 'UDP');
    const config = { ...(defaultConfig('udp') as object), remote_host: '10.0.0.7', remote_port: 5020 } as SessionConfig;
    act(() => view.props!.onChangeConfig(config));
    const id = session()!.id;
    await act(async () => view.props!.onConnect());
    expect(mocked.sessionOpen).toHaveBeenCalledWith(id, config);
    await act(async () => view.props!.onDisconnect());
    expect(mocked.sessionClose).toHaveBeenCalledWith(id);
  });

  it('reads and writes Modbus for the session id given, with the request unchanged', async () => {
    await renderApp();
    const answer = { values: [1, 2], text: 'x' };
    mocked.modbusRead.mockResolvedValueOnce(answer as never);
    const read = { slave: 7, function: 23, address: 10, quantity: 2, log: true, writeAddress: 4, writeRegisters: [5, 16] };
    await expect(view.props!.onRead('s9', read)).resolves.toBe(answer);
    expect(mocked.modbusRead).toHaveBeenCalledWith({ ...read, sessionId: 's9' });
    const write = { slave: 3, function: 15, address: 0, coils: [true, false, true], registers: [] };
    await view.props!.onWrite('s8', write);
    expect(mocked.modbusWrite).toHaveBeenCalledWith({ ...write, sessionId: 's8' });
  });

  it('a loaded Modbus profile opens a tab with its name, configuration and poll setup', async () => {
    const user = await renderApp();
    await user.click(screen.getByRole('button', { name: 'Profiles' }));
    const config = { ...(defaultConfig('modbus_tcp') as object), host: '10.0.0.9', unit_id: 4 } as SessionConfig;
    // A setup as a saved profile holds it: not the one a new tab would get.
    const setup = {
      version: 1,
      log: true,
      polls: [
        { id: 'p1', name: 'Boiler', slave: 4, fn: 4, address: 100, quantity: 6, scanMs: 500, display: 'float', order: 'CDAB',
          base1: true, polling: false, aliases: { '100': 'flow' }, formats: { '102': 'signed' } },
      ],
    };
    act(() => drawer.props!.onLoad({ id: 'pr1', name: 'Boiler room', config, modbus: setup }));
    expect(session()).toMatchObject({ name: 'Boiler room', config, modbus: setup });
    // The drawer saves what the active tab holds.
    expect(drawer.props!.config).toEqual(config);
    expect(drawer.props!.modbus).toEqual(setup);
  });
});

describe('the broker', () => {
  const running = (port: number): BrokerStatus => ({ running: true, port, addresses: ['192.168.1.5'] });
  const mqttAt = (host: string, port: number): SessionConfig => ({ ...(defaultConfig('mqtt') as object), host, port }) as SessionConfig;

  it('a start points the active idle MQTT tab at the broker; a live or other tab stays', async () => {
    const user = await renderApp();
    await create(user, 'MQTT');
    act(() => view.props!.onChangeConfig(mqttAt('192.168.1.5', 1883)));
    mocked.mqttBrokerStart.mockResolvedValueOnce(running(1884));
    await act(() => view.props!.onStartBroker(1884));
    expect(view.props!.broker).toEqual(running(1884));
    expect(session()!.config).toEqual(mqttAt('127.0.0.1', 1884));

    // Already running elsewhere: the answer's port is the one that counts.
    act(() => view.props!.onChangeConfig(mqttAt('10.0.0.1', 1883)));
    emit.state(stateEvent(session()!.id));
    await drawFrame();
    mocked.mqttBrokerStart.mockResolvedValueOnce(running(1884));
    await act(() => view.props!.onStartBroker(1999));
    expect(session()!.config).toEqual(mqttAt('10.0.0.1', 1883));

    await create(user, 'TCP client');
    mocked.mqttBrokerStart.mockResolvedValueOnce(running(1884));
    await act(() => view.props!.onStartBroker(1884));
    expect(session()!.config).toEqual(defaultConfig('tcp_client'));

    // The tab active when the answer arrives is the one that moves.
    await create(user, 'MQTT');
    act(() => view.props!.onChangeConfig(mqttAt('192.168.1.9', 1883)));
    let answer!: () => void;
    mocked.mqttBrokerStart.mockReturnValueOnce(new Promise((done) => (answer = () => done(running(1884)))));
    let started!: Promise<void>;
    act(() => void (started = view.props!.onStartBroker(1884)));
    await user.click(screen.getByRole('tab', { name: 'MQTT 10.0.0.1' }));
    emit.state(stateEvent(session()!.id, { state: 'disconnected' }));
    await drawFrame();
    await act(async () => {
      answer();
      await started;
    });
    expect(tabTitles()).toEqual(['MQTT 127.0.0.1', 'TCP-C :9000', 'MQTT 192.168.1.9']);

    mocked.mqttBrokerStop.mockResolvedValueOnce({ running: false, port: 0, addresses: [] });
    await act(() => view.props!.onStopBroker());
    expect(view.props!.broker.running).toBe(false);
    mocked.mqttBrokerStop.mockRejectedValueOnce('本地服务器状态不可用');
    await expect(act(() => view.props!.onStopBroker())).rejects.toBe('本地服务器状态不可用');
    expect(view.props!.broker.running).toBe(false);
  });

  it('the page starts from the status answer, and a failed status leaves it idle', async () => {
    mocked.mqttBrokerStatus.mockResolvedValueOnce(running(1883)).mockResolvedValueOnce(running(1883));
    await renderApp();
    expect(view.props!.broker).toEqual(running(1883));
    cleanup();
    mocked.mqttBrokerStatus.mockRejectedValue('x');
    await renderApp();
    expect(view.props!.broker).toEqual({ running: false, port: 0, addresses: [] });
  });
});

describe('the shared lists', () => {
  it('are asked for when the shown kind changes, not for another tab of the same kind', async () => {
    const user = await renderApp();
    expect(mocked.listSerialPorts).not.toHaveBeenCalled();
    expect(mocked.listLocalIps).not.toHaveBeenCalled();
    await create(user, 'TCP client');
    expect(mocked.listLocalIps).toHaveBeenCalledTimes(1);
    await create(user, 'Serial');
    await create(user, 'Serial');
    expect(mocked.listSerialPorts).toHaveBeenCalledTimes(1);
    expect(view.props!.ports).toEqual([{ name: '/dev/ttyUSB0', kind: 'USB' }]);
    await create(user, 'MQTT');
    await create(user, 'Modbus RTU');
    expect(mocked.listSerialPorts).toHaveBeenCalledTimes(2);
    // A change of the active tab's kind counts as well.
    act(() => view.props!.onChangeConfig(defaultConfig('udp')));
    expect(mocked.listLocalIps).toHaveBeenCalledTimes(2);
    expect(view.props!.localIps).toEqual([{ address: '192.168.1.5', name: 'eth0' }]);
    // A failed listing shows as an empty list.
    mocked.listLocalIps.mockRejectedValueOnce('Permission denied (os error 13)');
    await act(async () => view.props!.onRefreshLocalIps());
    expect(view.props!.localIps).toEqual([]);
  });

  it('keep the newest request\'s answer when answers come out of order', async () => {
    await renderApp();
    const answers: ((v: { name: string; kind: string }[]) => void)[] = [];
    mocked.listSerialPorts.mockImplementation(() => new Promise((done) => answers.push(done)));
    act(() => view.props!.onRefreshPorts());
    act(() => view.props!.onRefreshPorts());
    await act(async () => answers[1]!([{ name: '/dev/ttyS1', kind: 'new' }]));
    await act(async () => answers[0]!([{ name: '/dev/ttyS0', kind: 'old' }]));
    expect(view.props!.ports).toEqual([{ name: '/dev/ttyS1', kind: 'new' }]);
  });
});

describe('the tab bar', () => {
  it('menu: toggles on "+", closes on a choice or a press outside, and the press still selects', async () => {
    const user = await renderApp();
    const plus = screen.getByRole('button', { name: 'New session' });
    expect(plus.getAttribute('aria-expanded')).toBe('false');
    await user.click(plus);
    expect(plus.getAttribute('aria-expanded')).toBe('true');
    const items = within(screen.getByRole('menu')).getAllByRole('menuitem').map((b) => b.textContent);
    expect(items).toEqual(['TCP client', 'TCP server', 'UDP', 'Serial', 'MQTT', 'Modbus TCP', 'Modbus RTU']);
    await user.click(plus);
    expect(screen.queryByRole('menu')).toBeNull();
    await create(user, 'UDP');
    expect(screen.queryByRole('menu')).toBeNull();
    await create(user, 'MQTT');
    await user.click(plus);
    await user.click(screen.getByRole('tab', { name: /UDP/ }));
    expect(screen.queryByRole('menu')).toBeNull();
    expect(selectedTitle()).toBe('UDP :9000');
  });

  it('shows state dots and labels that follow edits, and texts only as text', async () => {
    const user = await renderApp();
    await create(user, 'Serial');
    act(() => view.props!.onChangeConfig({ ...(defaultConfig('serial') as object), port: '<b>x' } as SessionConfig));
    const tab = screen.getByRole('tab');
    expect(tab.textContent).toBe('<b>x');
    expect(tab.querySelector('b')).toBeNull();
    emit.state(stateEvent(session()!.id, { state: 'disconnecting' }));
    await drawFrame();
    expect(tab.querySelector('.dot')!.className).toBe('dot disconnecting');
  });
});
