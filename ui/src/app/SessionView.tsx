// The body under the tab bar: the active tab in three columns (inspector, work area, history),
// or the empty stage. It also holds what every tab shares: the receive and send settings, the
// history with its search and the current pick, and it feeds received frames into the history.
import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type ComponentProps, type ReactNode } from 'react';
import logo from '../assets/tovik.png';
import { ConnectionCard } from '../connection/ConnectionCard';
import { connectionSummary } from '../connection/summary';
import { HistoryPane } from '../history/HistoryPane';
import { historyEntryOf, historyKey, readHistory, type HistoryEntry } from '../history/history';
import { createHistoryStore, type HistoryStore } from '../history/historyStore';
import { useI18n } from '../i18n/I18nProvider';
import { SendBar, type ComposerDraft, type Seed } from '../send/SendBar';
import { SendCard } from '../send/SendCard';
import { readTxSettings, txKey, type TxSettings } from '../send/txSettings';
import { ModbusPanel } from '../modbus/ModbusPanel';
import { BrokerCard } from '../mqtt/BrokerCard';
import { MqttPanel, type MqttDraft } from '../mqtt/MqttPanel';
import { isModbusKind, isRawKind } from '../sessions/kinds';
import type { Frames } from '../sessions/frameList';
import type { SessionTab, TabFrame } from '../sessions/tabs';
import { readStored, writeStored } from '../storage';
import { ReceiveCard } from '../traffic/ReceiveCard';
import { readRxSettings, rxKey, type RxSettings } from '../traffic/rxSettings';
import { TrafficView } from '../traffic/TrafficView';
import type { PayloadMode } from '../bridge/types';
import type { ModbusReadRequest, ModbusWriteRequest, SessionViewProps } from './sessionViewProps';

// The panels follow their own props only: a batch of frames for the tab leaves them as drawn.
const BrokerCardView = memo(BrokerCard);
const MqttPanelView = memo(MqttPanel);
const ModbusPanelView = memo(ModbusPanel);


// The received frames of a tab not yet taken into the history go to the store, oldest first.
// Frames are in sequence order, so only the tail is looked at, and the store reads only as many
// of them as can stay in the history, when it next needs the list. Until then it holds just these
// frames: holding the tab's whole list of each batch would keep a second's worth of lists of
// thousands alive, for the collector to carry into its older generation.
function takeUntaken(store: HistoryStore, frames: Frames<TabFrame>, from: number): void {
  let start = frames.length;
  while (start > 0 && frames.at(start - 1)!.seq >= from) start--;
  const fresh = frames.slice(start);
  store.take(fresh.length, (i) => historyEntryOf(fresh[i]!));
}

// The pane reads the list it shows itself, so that a showing renders the pane alone and not the
// whole stage around it.
type ShownHistoryProps = Omit<ComponentProps<typeof HistoryPane>, 'history'> & { store: HistoryStore };
const ShownHistory = memo(function ShownHistory({ store, ...pane }: ShownHistoryProps) {
  const history = useSyncExternalStore(store.subscribe, store.shown);
  return <HistoryPane history={history} {...pane} />;
});

function newHistoryStore(): HistoryStore {
  return createHistoryStore(readHistory(readStored(historyKey)), (entries) => writeStored(historyKey, entries));
}

// A page-wide setting kept in local storage: read once, written whole after each change. The ref
// holds the newest value outside render, so changes made close together build on one another;
// the change function is made once.
function useStored<T>(key: string, read: (stored: unknown) => T) {
  const [value, setValue] = useState<T>(() => read(readStored(key)));
  const ref = useRef(value);
  const change = useCallback(
    (next: T) => {
      if (next === ref.current) return;
      ref.current = next;
      setValue(next);
      writeStored(key, next);
    },
    [key],
  );
  return [value, change, ref] as const;
}

export function SessionView(props: SessionViewProps) {
  const { session } = props;
  const { t, leftOpen, rightOpen, setLeftOpen, setRightOpen } = useI18n();
  const [rx, changeRx] = useStored<RxSettings>(rxKey, readRxSettings);
  const [tx, changeTx, txRef] = useStored<TxSettings>(txKey, readTxSettings);
  const [store] = useState(newHistoryStore);
  const [search, setSearch] = useState('');
  const [seed, setSeed] = useState<Seed | null>(null);
  // Per session id: the sequence number of its first frame not yet taken into the history.
  const taken = useRef(new Map<string, number>());
  // Per session id: what the user typed into its composer or panel, for a showing again.
  const drafts = useRef(new Map<string, { composer?: ComposerDraft; mqtt?: MqttDraft }>());
  // The session whose Disconnect was pressed, until its record says what became of it. Its
  // composer is disabled from the press on: the state event comes later, and a repeat send in
  // between would only be refused.
  const [closingId, setClosingId] = useState<string | null>(null);
  const { onDisconnect } = props;
  const sessionId = session?.id;
  const keepComposer = useCallback(
    (composer: ComposerDraft) => {
      if (sessionId !== undefined) drafts.current.set(sessionId, { ...drafts.current.get(sessionId), composer });
    },
    [sessionId],
  );
  const keepMqtt = useCallback(
    (mqtt: MqttDraft) => {
      if (sessionId !== undefined) drafts.current.set(sessionId, { ...drafts.current.get(sessionId), mqtt });
    },
    [sessionId],
  );
  const shownDrafts = sessionId === undefined ? undefined : drafts.current.get(sessionId);

  // The inspector is one element for every tab: each tab keeps where it was scrolled to, and a
  // tab shown for the first time shows its inspector from the top.
  const inspector = useRef<HTMLElement>(null);
  const inspectorTops = useRef(new Map<string, number>());
  const keepInspectorTop = () => {
    if (sessionId !== undefined && inspector.current) inspectorTops.current.set(sessionId, inspector.current.scrollTop);
  };
  useLayoutEffect(() => {
    if (sessionId !== undefined && inspector.current) inspector.current.scrollTop = inspectorTops.current.get(sessionId) ?? 0;
  }, [sessionId, leftOpen]);
  const disconnect = useCallback(() => {
    if (sessionId !== undefined) setClosingId(sessionId);
    onDisconnect();
  }, [sessionId, onDisconnect]);
  useEffect(() => {
    setClosingId(null);
  }, [sessionId, session?.state, session?.message]);

  // Stable callbacks, so the memoised cards and panes skip the renders a frame batch causes.
  const recordSent = useCallback((text: string, mode: PayloadMode) => store.record(mode, text), [store]);
  const clearHistory = useCallback(() => store.clear(), [store]);
  const pick = useCallback(
    (entry: HistoryEntry) => {
      changeTx({ ...txRef.current, mode: entry.mode });
      setSeed((prev) => ({ n: Math.max(Date.now(), (prev?.n ?? 0) + 1), payload: entry.payload }));
    },
    [changeTx],
  );

  // A tab shown again brings back the encoding its typed text was written in, before it is drawn.
  useLayoutEffect(() => {
    const composer = shownDrafts?.composer;
    if (composer && composer.text !== '' && composer.mode !== txRef.current.mode) {
      changeTx({ ...txRef.current, mode: composer.mode });
    }
    // Only on a change of tab: while its tab is shown, the draft follows the encoding.
  }, [sessionId]);

  // Every received frame enters the history once: the shown tab's as they come, a hidden tab's
  // all together when it is shown; the cap and a clear do not disturb the numbering.
  useEffect(() => {
    if (!session) return;
    const from = taken.current.get(session.id) ?? 0;
    if (session.nextSeq <= from) return;
    taken.current.set(session.id, session.nextSeq);
    takeUntaken(store, session.frames, from);
  });
  useEffect(() => store.watchPage(window), [store]);

  // The poll panel's requests go to the shown tab's session; made anew only with another tab.
  const { onRead, onWrite } = props;
  const readShown = useCallback((request: ModbusReadRequest) => onRead(sessionId ?? '', request), [onRead, sessionId]);
  const writeShown = useCallback((request: ModbusWriteRequest) => onWrite(sessionId ?? '', request), [onWrite, sessionId]);

  if (!session) {
    return (
      <section className="stage empty-stage">
        <div className="empty">
          <img className="empty-logo" src={logo} alt="TOVIK" />
          <p>{t('emptyHint')}</p>
        </div>
      </section>
    );
  }

  const kind = session.config.kind;
  const raw = isRawKind(kind);
  const modbus = isModbusKind(kind);
  let stageClass = 'stage has-history';
  if (modbus) stageClass += ' modbus-stage';
  if (!leftOpen) stageClass += ' left-closed';
  if (!rightOpen) stageClass += ' right-closed';

  // Slots of the MQTT and Modbus pieces: the broker card above an MQTT tab's connection card,
  // the poll panel above a Modbus tab's log (only when the tab holds a poll setup), the MQTT
  // panel below an MQTT tab's log.
  const brokerCard: ReactNode = (
    <BrokerCardView broker={props.broker} onStart={props.onStartBroker} onStop={props.onStopBroker} />
  );
  const modbusPanel: ReactNode = session.modbus !== undefined && (
    <ModbusPanelView
      key={`${session.id}:ModbusPanel`}
      connected={session.state === 'connected'}
      setup={session.modbus}
      onChange={props.onChangeModbus}
      onRead={readShown}
      onWrite={writeShown}
    />
  );
  const mqttPanel: ReactNode = (
    <MqttPanelView
      key={`${session.id}:MqttPanel`}
      connected={session.state === 'connected'}
      draft={shownDrafts?.mqtt}
      onDraft={keepMqtt}
      subscriptions={session.subscriptions}
      onSubscribe={props.onSubscribe}
      onUnsubscribe={props.onUnsubscribe}
      onPublish={props.onPublish}
    />
  );

  return (
    <section className={stageClass}>
      {leftOpen ? (
        <aside className="inspector" ref={inspector} onScroll={keepInspectorTop}>
          <div className="pane-tools">
            <button type="button" className="pane-toggle" aria-label={t('collapseLeft')} onClick={() => setLeftOpen(false)}>
              ‹
            </button>
          </div>
          {kind === 'mqtt' && brokerCard}
          <ConnectionCard
            config={session.config}
            state={session.state}
            ports={props.ports}
            localIps={props.localIps}
            onChange={props.onChangeConfig}
            onRefreshPorts={props.onRefreshPorts}
            onRefreshLocalIps={props.onRefreshLocalIps}
            onConnect={props.onConnect}
            onDisconnect={disconnect}
          />
          {kind !== 'mqtt' && !modbus && (
            <ReceiveCard settings={rx} paused={session.paused} onChange={changeRx} onTogglePause={props.onTogglePause} />
          )}
          {raw && <SendCard settings={tx} onChange={changeTx} />}
        </aside>
      ) : (
        <aside className="pane-rail">
          <button type="button" className="pane-toggle" aria-label={t('expandLeft')} onClick={() => setLeftOpen(true)}>
            ›
          </button>
        </aside>
      )}
      <div className="stage-main">
        {modbus && session.modbus !== undefined && modbusPanel}
        <TrafficView
          key={`${session.id}:TrafficView`}
          frames={session.frames}
          paused={session.paused}
          mode={rx.mode}
          wrap={rx.wrap}
          showTime={rx.showTime}
          showPeer={rx.showPeer}
          showRx={rx.showRx}
          showTx={rx.showTx}
          filename={`${session.name}.txt`}
          summary={connectionSummary(session.config, t)}
          state={session.state}
          detail={session.message}
          onClear={props.onClear}
        />
        {raw && (
          <SendBar
            key={`${session.id}:SendBar`}
            disabled={session.state !== 'connected' || closingId === session.id}
            clients={session.clients}
            showTarget={kind === 'tcp_server'}
            mode={tx.mode}
            suffix={tx.suffix}
            appendCrc={tx.appendCrc}
            clearAfter={tx.clearAfter}
            repeatMs={tx.repeatMs}
            seed={seed}
            draft={shownDrafts?.composer}
            onDraft={keepComposer}
            onSend={props.onSend}
            onSent={recordSent}
          />
        )}
        {kind === 'mqtt' && mqttPanel}
      </div>
      <ShownHistory
        store={store}
        onClear={clearHistory}
        search={search}
        onSearch={setSearch}
        onPick={pick}
        open={rightOpen}
        onOpen={setRightOpen}
      />
    </section>
  );
}
