// The poll panel of a Modbus tab: its devices, the editor of the selected one, the scan over the
// tab's session, the value table and the writes back.

import { memo, useEffect, useMemo, useRef, useState } from 'react';

import { errorText } from '../bridge/bridge';
import type { ModbusReadResult } from '../bridge/types';
import { useI18n } from '../i18n/I18nProvider';
import { translateMessage } from '../i18n/backendMessages';
import { encodeValue, FORMATS, isValueFormat, NO_VALUE, ORDERS, type ValueFormat, type WordOrder } from './formats';
import { PanelMessage, type Message } from './PanelMessage';
import { PollDialog, toShownAddress, type OpenDialog, type PollReadParams, type PollWriteParams } from './PollDialog';
import { PollNumberField, PollSelectField } from './PollFields';
import { PollValueCell } from './PollValueCell';
import {
  checkPollDevice,
  currentResult,
  emptyPollState,
  hasWideRow,
  isRegisterFunction,
  pollRows,
  pollValues,
  recordOutcome,
  rowStride,
  zeroStart,
  type PollResult,
  type PollRow,
  type PollState,
  type ReadOutcome,
} from './poll';
import { PollScheduler } from './scheduler';
import { downloadSetup, readSetupFile } from './setupFile';
import { MAX_DEVICES, newDeviceId, newPollDevice, quantityLimit, TEXT_LIMIT, type PollDevice, type PollSetup } from './setup';

// About one frame: answers that arrive within it are shown together.
export const OUTCOME_BATCH_MS = 16;

export interface ModbusPanelProps {
  connected: boolean;
  setup: PollSetup;
  onChange: (setup: PollSetup) => void;
  onRead: (request: PollReadParams) => Promise<ModbusReadResult>;
  onWrite: (request: PollWriteParams) => Promise<unknown>;
}

const FUNCTIONS: readonly (readonly [number, string])[] = [
  [1, 'readCoil'],
  [2, 'readDiscrete'],
  [3, 'readHolding'],
  [4, 'readInput'],
];

const twoDigits = (fn: number) => String(fn).padStart(2, '0');

export function ModbusPanel(props: ModbusPanelProps) {
  const { setup, connected } = props;
  const [selectedId, setSelectedId] = useState(() => setup.polls[0]?.id ?? '');
  // What the reads have told, kept outside React state: most answers change nothing shown (they
  // are for devices not selected), and a render for each would cost the page its frames. A
  // render is asked for only when something shown changes.
  const pollRef = useRef<PollState>(emptyPollState);
  const [, setShown] = useState(0);
  const poll = pollRef.current;
  const [error, setError] = useState<Message | null>(null);
  const [dialog, setDialog] = useState<OpenDialog | null>(null);
  const device = setup.polls.find((d) => d.id === selectedId) ?? setup.polls[0]!;

  // The newest props and selection, for the scheduler and for the actions, which are made once
  // so that the view below re-renders only when what it shows changes, not at every render of
  // the session view (which follows each batch of frames).
  const latest = useRef({ props, device });
  latest.current = { props, device };

  useEffect(() => {
    if (!connected) return;
    // Answers are taken in together, once per batch.
    const pending: [PollDevice, string, ReadOutcome][] = [];
    let batch: number | null = null;
    const takeIn = () => {
      batch = null;
      const before = pollRef.current;
      const after = pending.splice(0).reduce((state, [d, key, outcome]) => recordOutcome(state, d, key, outcome), before);
      pollRef.current = after;
      const selected = latest.current.device.id;
      const errorOf = (state: PollState, id: string) => state.results.get(id)?.error ?? '';
      const shown =
        after.results.get(selected) !== before.results.get(selected) ||
        [...after.results.keys()].some((id) => errorOf(after, id) !== errorOf(before, id));
      if (shown) setShown((n) => n + 1);
    };
    const scheduler = new PollScheduler({
      now: () => performance.now(),
      setTimer: (run, ms) => window.setTimeout(run, ms),
      clearTimer: (timer) => window.clearTimeout(timer as number),
      setup: () => latest.current.props.setup,
      onRead: (request) => latest.current.props.onRead(request),
      onOutcome: (d, key, outcome) => {
        pending.push([d, key, outcome]);
        batch ??= window.setTimeout(takeIn, OUTCOME_BATCH_MS);
      },
      errorText,
    });
    // Started a moment later, so that a mount that is undone at once (as StrictMode does) sends
    // no read of its own.
    let cancelled = false;
    queueMicrotask(() => {
      if (!cancelled) scheduler.start();
    });
    return () => {
      cancelled = true;
      scheduler.stop();
      if (batch !== null) {
        window.clearTimeout(batch);
        takeIn();
      }
    };
  }, [connected]);

  const actions = useMemo(() => panelActions(latest, { setSelectedId, setError, setDialog }), []);
  // The view gets the selected device's result and the error line of each device, so that an
  // answer for another device that leaves its error as it was re-renders nothing.
  const result = currentResult(poll, device);
  const errorList = setup.polls.map((d) => currentResult(poll, d)?.error ?? '');
  const errorsKey = JSON.stringify(errorList);
  const errors = useMemo(() => errorList, [errorsKey]);
  return (
    <PollView
      setup={setup}
      device={device}
      result={result}
      errors={errors}
      error={error}
      dialog={dialog}
      connected={connected}
      actions={actions}
    />
  );
}

interface PanelState {
  setSelectedId: (id: string) => void;
  setError: (error: Message | null) => void;
  setDialog: (dialog: OpenDialog | null) => void;
}

type Latest = { readonly current: { props: ModbusPanelProps; device: PollDevice } };

function panelActions(latest: Latest, state: PanelState) {
  const setupNow = () => latest.current.props.setup;
  // Edits that follow each other before the next render build on one another.
  const change = (next: PollSetup) => {
    latest.current.props = { ...latest.current.props, setup: next };
    latest.current.props.onChange(next);
  };
  const selected = () => setupNow().polls.find((d) => d.id === latest.current.device.id) ?? setupNow().polls[0]!;
  const patch = (fields: Partial<PollDevice>) => {
    const id = selected().id;
    const current = setupNow();
    change({ ...current, polls: current.polls.map((d) => (d.id === id ? { ...d, ...fields } : d)) });
  };
  const takenIds = () => new Set(setupNow().polls.map((d) => d.id));
  const append = (added: PollDevice) => {
    change({ ...setupNow(), polls: [...setupNow().polls, added] });
    state.setSelectedId(added.id);
  };
  const written = (request: PollWriteParams) =>
    latest.current.props.onWrite(request).then(
      () => state.setError(null),
      (failure: unknown) => state.setError({ text: errorText(failure) }),
    );

  return {
    patch,
    select: state.setSelectedId,
    setLog: (log: boolean) => change({ ...setupNow(), log }),
    setAlias: (address: number, text: string) =>
      patch({ aliases: { ...selected().aliases, [String(address)]: text.slice(0, TEXT_LIMIT) } }),
    setRowFormat: (address: number, format: ValueFormat) => {
      const { [String(address)]: _, ...others } = selected().formats;
      patch({ formats: format === selected().display ? others : { ...others, [String(address)]: format } });
    },
    setDisplay: (display: ValueFormat) =>
      patch({
        display,
        formats: Object.fromEntries(Object.entries(selected().formats).filter(([, f]) => f !== display)),
      }),
    addDevice: () => append(newPollDevice(Math.min(255, selected().slave + 1), takenIds())),
    copyDevice: () => {
      const device = selected();
      append({ ...device, id: newDeviceId(takenIds()), aliases: { ...device.aliases }, formats: { ...device.formats } });
    },
    deleteDevice: () => {
      const rest = setupNow().polls.filter((d) => d.id !== selected().id);
      if (rest.length === 0) return;
      change({ ...setupNow(), polls: rest });
      state.setSelectedId(rest[0]!.id);
    },
    save: () => downloadSetup(setupNow()),
    importFile: (file: File | undefined) => {
      if (!file) return;
      readSetupFile(file).then((imported) => {
        if (imported === null) {
          state.setError({ key: 'setupInvalid' });
          return;
        }
        change(imported);
        state.setSelectedId(imported.polls[0]!.id);
        state.setError(null);
        state.setDialog(null);
      });
    },
    openDialog: state.setDialog,
    closeDialog: () => state.setDialog(null),
    read: (request: PollReadParams) => latest.current.props.onRead(request),
    write: (request: PollWriteParams) => latest.current.props.onWrite(request),
    // A typed cell value: nothing when it is the value shown, else the write it stands for.
    commit: (row: PollRow, value: string, typed: string) => {
      const device = selected();
      const text = typed.trim();
      if (text === (value === NO_VALUE ? '' : value)) return;
      if (device.fn === 1) {
        if (text !== '0' && text !== '1') return state.setError({ key: 'valueInvalid' });
        return void written({ slave: device.slave, function: 5, address: row.address, coils: [text === '1'], registers: [] });
      }
      const registers = encodeValue(text, row.format, device.order);
      if (registers === null) return state.setError({ key: 'valueInvalid' });
      const fn = registers.length === 1 ? 6 : 16;
      void written({ slave: device.slave, function: fn, address: row.address, coils: [], registers });
    },
  };
}

type PanelActions = ReturnType<typeof panelActions>;

const PollView = memo(function PollView(props: {
  setup: PollSetup;
  device: PollDevice;
  result: PollResult | undefined;
  errors: readonly string[];
  error: Message | null;
  dialog: OpenDialog | null;
  connected: boolean;
  actions: PanelActions;
}) {
  const { t } = useI18n();
  const { setup, device, result, errors, error, dialog, connected, actions } = props;
  const fileInput = useRef<HTMLInputElement>(null);
  const rows = useMemo(() => pollRows(device), [device]);
  const values = useMemo(() => pollValues(device, rows, result ?? null), [device, rows, result]);
  const registerFn = isRegisterFunction(device.fn);
  const limit = quantityLimit(device.fn);
  const check = checkPollDevice(device);
  const stride = rowStride(rows);
  const tail = rows.at(-1)?.remainder ?? 0;

  const formatOptions = useMemo(() => FORMATS.map((f) => [f, t('fmt.' + f)] as const), [t]);
  const orderOptions = ORDERS.map((o) => [o, o] as const);
  const s = zeroStart(device);

  return (
    <div className="panel">
      <div className="modbus poll">
        <div className="poll-devices">
          <div className="poll-device-actions">
            <button type="button" disabled={setup.polls.length >= MAX_DEVICES} onClick={actions.addDevice}>
              {t('addDevice')}
            </button>
            <button type="button" disabled={setup.polls.length >= MAX_DEVICES} onClick={actions.copyDevice}>
              {t('copyDevice')}
            </button>
            <button type="button" disabled={setup.polls.length < 2} onClick={actions.deleteDevice}>
              {t('delete')}
            </button>
          </div>
          <div className="poll-device-actions">
            <button type="button" onClick={actions.save}>
              {t('saveSetup')}
            </button>
            <button type="button" onClick={() => fileInput.current?.click()}>
              {t('importSetup')}
            </button>
            <input
              ref={fileInput}
              type="file"
              accept="application/json,.json"
              hidden
              onChange={(e) => {
                const file = e.currentTarget.files?.[0];
                // Cleared at once, so that choosing the same file again is noticed again.
                e.currentTarget.value = '';
                actions.importFile(file);
              }}
            />
          </div>
          <div className="poll-device-list">
            {setup.polls.map((d, i) => {
              const failure = errors[i] ?? '';
              return (
                <button
                  type="button"
                  key={d.id}
                  className={d.id === device.id ? 'poll-device active' : 'poll-device'}
                  onClick={() => actions.select(d.id)}
                >
                  <strong>{d.name.trim() || t('unnamedDevice', { n: d.slave })}</strong>
                  <small>{t('deviceLine', { slave: d.slave, fn: twoDigits(d.fn), address: d.address })}</small>
                  {failure !== '' && <small className="bad">{translateMessage(failure, t)}</small>}
                </button>
              );
            })}
          </div>
        </div>

        <div className="fields poll-tools">
          <label className="field">
            <span>{t('deviceName')}</span>
            <input
              type="text"
              value={device.name}
              onChange={(e) => actions.patch({ name: e.currentTarget.value.slice(0, TEXT_LIMIT) })}
            />
          </label>
          <PollNumberField label={t('pollSlave')} value={device.slave} min={0} max={255} onChange={(slave) => actions.patch({ slave })} />
          <PollSelectField
            label={t('pollFn')}
            value={device.fn}
            options={FUNCTIONS.map(([fn, key]) => [fn, t(key)] as const)}
            onChange={(fn) => actions.patch({ fn })}
          />
          <PollNumberField
            label={t('address')}
            value={device.address}
            min={device.base1 ? 1 : 0}
            max={65535}
            onChange={(address) => actions.patch({ address })}
          />
          <PollNumberField label={t('quantity')} value={device.quantity} min={1} max={limit} onChange={(quantity) => actions.patch({ quantity })} />
          <PollNumberField label={t('pollScan')} value={device.scanMs} min={50} max={60000} onChange={(scanMs) => actions.patch({ scanMs })} />
          <PollSelectField<ValueFormat>
            label={t('displayDefault')}
            value={device.display}
            options={formatOptions}
            disabled={!registerFn}
            onChange={actions.setDisplay}
          />
          <PollSelectField<WordOrder>
            label={t('wordOrder')}
            value={device.order}
            options={orderOptions}
            disabled={!hasWideRow(device, rows)}
            onChange={(order) => actions.patch({ order })}
          />
          <PollSelectField
            label={t('addrFrom')}
            value={device.base1 ? 1 : 0}
            options={[
              [0, '0'],
              [1, '1'],
            ]}
            onChange={(base) => actions.patch({ base1: base === 1 })}
          />
          <button type="button" disabled={!connected} onClick={() => actions.patch({ polling: !device.polling })}>
            {t(device.polling ? 'pauseScan' : 'resumeScan')}
          </button>
          <button
            type="button"
            disabled={!connected || device.fn !== 3}
            onClick={() => actions.openDialog({ kind: 'mask', address: s })}
          >
            {t('maskWrite')}
          </button>
          <button type="button" disabled={!connected || device.fn !== 3} onClick={() => actions.openDialog({ kind: 'rw' })}>
            {t('rwTitle')}
          </button>
          <label className="check">
            <input
              type="checkbox"
              checked={setup.log}
              onChange={(e) => actions.setLog(e.currentTarget.checked)}
            />
            <span>{t('logTraffic')}</span>
          </label>
        </div>

        <div className="poll-status">
          <span>{t('txCount', { n: result?.tx ?? 0 })}</span>
          <span className={result && result.err > 0 ? 'bad' : undefined}>{t('errCount', { n: result?.err ?? 0 })}</span>
          <span>{t('scanCost', { n: result?.ms ?? 0 })}</span>
          <span>{t(device.fn === 2 || device.fn === 4 ? 'pollReadonly' : 'cellHint')}</span>
          {setup.polls.length > 1 && <span>{t('pollTurn')}</span>}
          {stride > 1 && <span>{t('groupHint', { stride })}</span>}
          {check !== null && <span className="bad">{t(check, { limit, stride: stride || 1 })}</span>}
          {tail > 0 && <span className="bad">{t('tailLeft', { n: tail })}</span>}
          {result && result.error !== '' && <span className="bad">{translateMessage(result.error, t)}</span>}
          {error !== null && <PanelMessage className="bad" message={error} />}
        </div>

        <div className="poll-table">
          <table>
            <thead>
              <tr>
                <th>{t('address')}</th>
                <th>{t('alias')}</th>
                {registerFn && <th className="poll-format-col">{t('displayFmt')}</th>}
                <th>{t('value')}</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((row, i) => (
                <PollTableRow
                  key={row.address}
                  row={row}
                  value={values[i] ?? NO_VALUE}
                  alias={device.aliases[String(row.address)] ?? ''}
                  changed={result?.changed.has(row.address) ?? false}
                  editable={connected && row.remainder === 0 && (device.fn === 1 || device.fn === 3)}
                  base1={device.base1}
                  formatOptions={registerFn ? formatOptions : null}
                  actions={actions}
                />
              ))}
            </tbody>
          </table>
        </div>

        {dialog !== null && (
          <PollDialog
            dialog={dialog}
            base1={device.base1}
            slave={device.slave}
            onClose={actions.closeDialog}
            onRead={actions.read}
            onWrite={actions.write}
          />
        )}
      </div>
    </div>
  );
});

// One row of the value table; only the rows whose value, mark or settings change re-render.
const PollTableRow = memo(function PollTableRow(props: {
  row: PollRow;
  value: string;
  alias: string;
  changed: boolean;
  editable: boolean;
  base1: boolean;
  formatOptions: readonly (readonly [ValueFormat, string])[] | null;
  actions: PanelActions;
}) {
  const { row, value, actions, formatOptions } = props;
  return (
    <tr>
      <td>{toShownAddress(row.address, props.base1)}</td>
      <td>
        <input
          className="poll-alias"
          value={props.alias}
          onChange={(e) => actions.setAlias(row.address, e.currentTarget.value)}
        />
      </td>
      {formatOptions && (
        <td className="poll-format-col">
          <select
            className="poll-format"
            value={row.format}
            onChange={(e) => {
              const format = e.currentTarget.value;
              if (isValueFormat(format)) actions.setRowFormat(row.address, format);
            }}
          >
            {formatOptions.map(([f, label]) => (
              <option key={f} value={f}>
                {label}
              </option>
            ))}
          </select>
        </td>
      )}
      <td className={props.changed ? 'changed' : undefined}>
        <PollValueCell value={value} editable={props.editable} onCommit={(typed) => actions.commit(row, value, typed)} />
      </td>
    </tr>
  );
});
