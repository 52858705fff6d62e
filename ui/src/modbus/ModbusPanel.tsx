// The poll panel of a Modbus tab: its devices, the editor of the selected one, the scan over the
// tab's session, the value table and the writes back.

import { useEffect, useMemo, useRef, useState } from 'react';

import { errorText } from '../bridge/bridge';
import type { ModbusReadResult } from '../bridge/types';
import { encodeValue, NO_VALUE, type ValueFormat } from './formats';
import type { PanelActions } from './panelActions';
import type { Message } from './PanelMessage';
import { PollDeviceList } from './PollDeviceList';
import { PollDialog, type OpenDialog, type PollReadParams, type PollWriteParams } from './PollDialog';
import { PollEditor } from './PollEditor';
import { PollStatus } from './PollStatus';
import { PollTable } from './PollTable';
import {
  currentResult,
  emptyPollState,
  hasWideRow,
  NOTHING_CHANGED,
  pollRows,
  pollValues,
  recordOutcome,
  type PollRow,
  type PollState,
  type ReadOutcome,
} from './poll';
import { PollScheduler } from './scheduler';
import { downloadSetup, readSetupFile } from './setupFile';
import { newDeviceId, newPollDevice, TEXT_LIMIT, type PollDevice, type PollSetup } from './setup';

// About one frame: answers that arrive within it are shown together.
export const OUTCOME_BATCH_MS = 16;

export interface ModbusPanelProps {
  connected: boolean;
  setup: PollSetup;
  onChange: (setup: PollSetup) => void;
  onRead: (request: PollReadParams) => Promise<ModbusReadResult>;
  onWrite: (request: PollWriteParams) => Promise<unknown>;
}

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
  // Each part gets only what it shows, so that an answer of the selected device draws the status
  // line again and the table only where its values or marks changed, and an answer of another
  // device draws nothing unless its error line changed.
  const result = currentResult(poll, device);
  const errorList = setup.polls.map((d) => currentResult(poll, d)?.error ?? '');
  const errorsKey = JSON.stringify(errorList);
  const errors = useMemo(() => errorList, [errorsKey]);
  const rows = useMemo(() => pollRows(device), [device]);
  // An answer that repeats the last one keeps its arrays (see recordOutcome): the values stay.
  const bits = result?.bits ?? null;
  const registers = result?.registers ?? null;
  const values = useMemo(() => pollValues(device, rows, { bits, registers }), [device, rows, bits, registers]);
  return (
    <div className="panel">
      <div className="modbus poll">
        <PollDeviceList polls={setup.polls} selectedId={device.id} errors={errors} actions={actions} />
        <PollEditor device={device} log={setup.log} connected={connected} wide={hasWideRow(device, rows)} actions={actions} />
        <PollStatus device={device} rows={rows} several={setup.polls.length > 1} result={result} error={error} />
        <PollTable
          device={device}
          rows={rows}
          values={values}
          changed={result?.changed ?? NOTHING_CHANGED}
          connected={connected}
          actions={actions}
        />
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
}

interface PanelState {
  setSelectedId: (id: string) => void;
  setError: (error: Message | null) => void;
  setDialog: (dialog: OpenDialog | null) => void;
}

type Latest = { readonly current: { props: ModbusPanelProps; device: PollDevice } };

function panelActions(latest: Latest, state: PanelState): PanelActions {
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
