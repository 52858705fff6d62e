// The page root: it owns every open tab, the shared lists and the broker status, makes every
// session and broker call and hears the two session events.
//
// Every change is a functional update of the newest tab list through the pure updaters of
// sessions/tabs, and every bridge call happens outside those updaters (StrictMode runs an
// updater twice; a close must still send one session_close). The callbacks handed down are made
// once and read the newest tabs through a ref, so a flood of events gives no component new ones.
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import {
  errorText,
  listenFrames,
  listenStates,
  listSerialPorts,
  listLocalIps,
  modbusRead,
  modbusWrite,
  mqttBrokerStart,
  mqttBrokerStatus,
  mqttBrokerStop,
  mqttPublish,
  mqttSubscribe,
  mqttUnsubscribe,
  sessionClose,
  sessionOpen,
  sessionSend,
} from '../bridge/bridge';
import type {
  BrokerStatus,
  LocalAddress,
  PayloadMode,
  Profile,
  SerialPortEntry,
  SessionConfig,
  SessionKind,
} from '../bridge/types';
import { useI18n } from '../i18n/I18nProvider';
import { SettingsModal } from '../i18n/SettingsModal';
import type { PollSetup } from '../modbus/setup';
import { ProfilesDrawer } from '../profiles/ProfilesDrawer';
import { applyEvents, concernsTabs, createEventQueue, readFrameEvent, readStateEvent } from '../sessions/events';
import { defaultConfig, defaultTabName, listFor, newTabId } from '../sessions/kinds';
import {
  activeTab,
  addSubscription,
  changeConfig,
  changeModbus,
  clearFrames,
  closeNeedsSession,
  closeTab,
  createTab,
  emptyTabList,
  makeTab,
  removeSubscription,
  retargetBroker,
  selectTab,
  setConnecting,
  setMessage,
  setOpenFailed,
  tabBarList,
  tabNumber,
  tabPollSetup,
  togglePaused,
  type SessionTab,
  type TabList,
} from '../sessions/tabs';
import { SessionView } from './SessionView';
import type { ModbusReadRequest, ModbusWriteRequest, SessionViewProps } from './sessionViewProps';
import { Toolbar } from './Toolbar';

const idleBroker: BrokerStatus = { running: false, port: 0, addresses: [] };

// Lets a benchmark see when events have reached the state: after each commit of the tab list,
// the window hears how many frames every tab has taken so far.
export const TABS_APPLIED_EVENT = 'tarnwick:tabs-applied';

// The engine's own context menu only where it helps: in a text field, a list box or editable
// content. Components may still open menus of their own.
export function keepsNativeMenu(target: EventTarget | null): boolean {
  let el: Element | null =
    target instanceof Element ? target : target instanceof Node ? target.parentElement : null;
  for (; el; el = el.parentElement) {
    if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement) {
      return true;
    }
    if (el.getAttribute('contenteditable') === 'true') return true;
  }
  return false;
}

export function installContextMenuRule(target: Window): void {
  target.addEventListener('contextmenu', (e) => {
    if (!keepsNativeMenu(e.target)) e.preventDefault();
  });
}

// The tab bar shows only what tabBarList keeps, so a batch of frames does not redraw it.
const TabBar = memo(Toolbar);

function noSession(): Error {
  return new Error('err.noSession');
}

export function App() {
  const i18n = useI18n();
  const [model, setModel] = useState<TabList>(emptyTabList);
  const [ports, setPorts] = useState<SerialPortEntry[]>([]);
  const [localIps, setLocalIps] = useState<LocalAddress[]>([]);
  const [broker, setBroker] = useState<BrokerStatus>(idleBroker);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [profilesOpen, setProfilesOpen] = useState(false);

  const modelRef = useRef(model);
  modelRef.current = model;
  const barRef = useRef<readonly SessionTab[]>(model.tabs);
  barRef.current = tabBarList(barRef.current, model.tabs);
  const tRef = useRef(i18n.t);
  tRef.current = i18n.t;

  const actions = useMemo(() => {
    // Each list keeps the answer of its newest request: an older answer arriving late is dropped.
    let portsAsked = 0;
    let ipsAsked = 0;
    const active = (): SessionTab | null => activeTab(modelRef.current);
    const openTab = (config: SessionConfig, name?: string | null, stored?: unknown) => {
      const id = newTabId(new Set(modelRef.current.tabs.map((t) => t.id)));
      const modbus = tabPollSetup(config, stored);
      const t = tRef.current;
      setModel((m) =>
        createTab(m, makeTab({ id, name: defaultTabName(config.kind, tabNumber(m.tabs, config.kind), t, name), config, modbus })),
      );
    };
    return {
      onSelect: (id: string) => setModel((m) => selectTab(m, id)),
      onClose: (id: string) => {
        if (closeNeedsSession(modelRef.current, id)) sessionClose(id).catch(() => {});
        setModel((m) => closeTab(m, id));
      },
      onCreate: (kind: SessionKind) => openTab(defaultConfig(kind)),
      onLoad: (profile: Profile) => openTab(profile.config, profile.name, profile.modbus),
      onProfiles: () => setProfilesOpen(true),
      onSettings: () => setSettingsOpen(true),
      onCloseProfiles: () => setProfilesOpen(false),
      onCloseSettings: () => setSettingsOpen(false),
      onChangeConfig: (config: SessionConfig) => {
        const setup = tabPollSetup(config);
        setModel((m) => changeConfig(m, m.activeId, config, setup));
      },
      onChangeModbus: (setup: PollSetup) => setModel((m) => changeModbus(m, m.activeId, setup)),
      onTogglePause: () => setModel((m) => togglePaused(m, m.activeId)),
      onClear: () => setModel((m) => clearFrames(m, m.activeId)),
      onRefreshPorts: () => {
        const asked = ++portsAsked;
        listSerialPorts().then(
          (list) => asked === portsAsked && setPorts(Array.isArray(list) ? list : []),
          () => asked === portsAsked && setPorts([]),
        );
      },
      onRefreshLocalIps: () => {
        const asked = ++ipsAsked;
        listLocalIps().then(
          (list) => asked === ipsAsked && setLocalIps(Array.isArray(list) ? list : []),
          () => asked === ipsAsked && setLocalIps([]),
        );
      },
      onConnect: () => {
        const tab = active();
        if (!tab) return;
        const { id, config } = tab;
        setModel((m) => setConnecting(m, id));
        sessionOpen(id, config).catch((e: unknown) => setModel((m) => setOpenFailed(m, id, errorText(e))));
      },
      onDisconnect: () => {
        const tab = active();
        if (!tab) return;
        const { id } = tab;
        sessionClose(id).catch((e: unknown) => setModel((m) => setMessage(m, id, errorText(e))));
      },
      onSend: (payload: string, mode: PayloadMode, appendCrc16: boolean, target?: string) => {
        const tab = active();
        if (!tab) return Promise.reject(noSession());
        return sessionSend({ sessionId: tab.id, mode, payload, appendCrc16, target });
      },
      onPublish: (topic: string, qos: number, retain: boolean, mode: PayloadMode, payload: string) => {
        const tab = active();
        if (!tab) return Promise.reject(noSession());
        return mqttPublish({ sessionId: tab.id, topic, qos, retain, mode, payload });
      },
      onSubscribe: async (topic: string, qos: number) => {
        const tab = active();
        if (!tab) throw noSession();
        const { id } = tab;
        await mqttSubscribe(id, topic, qos);
        setModel((m) => addSubscription(m, id, topic, qos));
      },
      onUnsubscribe: async (topic: string) => {
        const tab = active();
        if (!tab) throw noSession();
        const { id } = tab;
        await mqttUnsubscribe(id, topic);
        setModel((m) => removeSubscription(m, id, topic));
      },
      onRead: (sessionId: string, request: ModbusReadRequest) => modbusRead({ ...request, sessionId }),
      onWrite: (sessionId: string, request: ModbusWriteRequest) => modbusWrite({ ...request, sessionId }),
      onStartBroker: async (port: number) => {
        const status = await mqttBrokerStart(port);
        setBroker(status);
        // The tab active when the answer comes, not when the start was asked for.
        setModel((m) => retargetBroker(m, status.port));
      },
      onStopBroker: async () => {
        setBroker(await mqttBrokerStop());
      },
    };
  }, []);

  // Events are applied once per drawn frame, rendered at once so the frame shows them.
  useEffect(() => {
    const queue = createEventQueue((batch) => {
      if (concernsTabs(modelRef.current, batch)) flushSync(() => setModel((m) => applyEvents(m, batch)));
    });
    let mounted = true;
    const unlistens: (() => void)[] = [];
    const keep = (unlisten: () => void) => (mounted ? unlistens.push(unlisten) : unlisten());
    listenFrames((payload) => {
      const event = readFrameEvent(payload);
      if (event) queue.push({ type: 'frame', event });
    }).then(keep, () => {});
    listenStates((payload) => {
      const event = readStateEvent(payload);
      if (event) queue.push({ type: 'state', event });
    }).then(keep, () => {});
    mqttBrokerStatus().then(
      (status) => mounted && setBroker(status),
      () => {},
    );
    return () => {
      mounted = false;
      unlistens.forEach((unlisten) => unlisten());
      queue.dispose();
    };
  }, []);

  useLayoutEffect(() => {
    const taken = Object.fromEntries(model.tabs.map((t) => [t.id, t.nextSeq]));
    window.dispatchEvent(new CustomEvent(TABS_APPLIED_EVENT, { detail: taken }));
  }, [model.tabs]);

  // A closed tab's frames are let go of once the page has drawn it closed. The components that
  // showed it keep it in their previous props until they render again, and an idle page may not
  // render for a long time: a tab's few thousand frames would stay with it.
  const drawnTabs = useRef(model.tabs);
  useEffect(() => {
    const open = new Set(model.tabs.map((t) => t.id));
    for (const tab of drawnTabs.current) if (!open.has(tab.id)) tab.frames.release();
    drawnTabs.current = model.tabs;
  }, [model.tabs]);

  const session = activeTab(model);
  const activeKind = session?.config.kind ?? null;
  // Asked again whenever the shown kind changes, never for another tab of the same kind.
  useEffect(() => {
    const list = listFor(activeKind);
    if (list === 'serialPorts') actions.onRefreshPorts();
    else if (list === 'localIps') actions.onRefreshLocalIps();
  }, [activeKind, actions]);

  const view: SessionViewProps = {
    session,
    ports,
    localIps,
    broker,
    onChangeConfig: actions.onChangeConfig,
    onRefreshPorts: actions.onRefreshPorts,
    onRefreshLocalIps: actions.onRefreshLocalIps,
    onConnect: actions.onConnect,
    onDisconnect: actions.onDisconnect,
    onTogglePause: actions.onTogglePause,
    onClear: actions.onClear,
    onSend: actions.onSend,
    onRead: actions.onRead,
    onWrite: actions.onWrite,
    onChangeModbus: actions.onChangeModbus,
    onSubscribe: actions.onSubscribe,
    onUnsubscribe: actions.onUnsubscribe,
    onPublish: actions.onPublish,
    onStartBroker: actions.onStartBroker,
    onStopBroker: actions.onStopBroker,
  };

  return (
    <div className="app">
      <TabBar
        sessions={barRef.current}
        activeId={model.activeId}
        onSelect={actions.onSelect}
        onClose={actions.onClose}
        onCreate={actions.onCreate}
        onProfiles={actions.onProfiles}
        onSettings={actions.onSettings}
      />
      <SessionView {...view} />
      {settingsOpen && <SettingsModal onClose={actions.onCloseSettings} />}
      {profilesOpen && (
        <ProfilesDrawer
          config={session?.config ?? null}
          modbus={session?.modbus ?? null}
          onClose={actions.onCloseProfiles}
          onLoad={actions.onLoad}
        />
      )}
    </div>
  );
}
