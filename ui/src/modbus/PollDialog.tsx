// The dialog for the two requests that do not fit the poll table: mask write of one holding
// register (22) and write-then-read of holding registers (23).

import { useState } from 'react';
import { createPortal } from 'react-dom';

import { errorText } from '../bridge/bridge';
import type { ModbusReadResult } from '../bridge/types';
import { useI18n } from '../i18n/I18nProvider';
import { encodeValue, parseRegisterList } from './formats';
import { PanelMessage, type Message } from './PanelMessage';
import { PollNumberField, PollTextField } from './PollFields';

export type OpenDialog = { kind: 'mask'; address: number } | { kind: 'rw' };

export interface PollReadParams {
  slave: number;
  function: number;
  address: number;
  quantity: number;
  log: boolean;
  writeAddress?: number;
  writeRegisters?: number[];
}

export interface PollWriteParams {
  slave: number;
  function: number;
  address: number;
  coils: boolean[];
  registers: number[];
}

export function toShownAddress(address: number, base1: boolean): number {
  return base1 ? address + 1 : address;
}

export function toWireAddress(address: number, base1: boolean): number {
  return base1 ? address - 1 : address;
}

export function PollDialog(props: {
  dialog: OpenDialog;
  base1: boolean;
  slave: number;
  onClose: () => void;
  onWrite: (request: PollWriteParams) => Promise<unknown>;
  onRead: (request: PollReadParams) => Promise<ModbusReadResult>;
}) {
  const { t } = useI18n();
  const { dialog, base1, slave } = props;
  const first = base1 ? 1 : 0;
  // The shown address starts inside the field's range, so no request goes out below address 0.
  const [address, setAddress] = useState(() =>
    dialog.kind === 'mask' ? Math.min(65535, Math.max(first, toShownAddress(dialog.address, base1))) : first,
  );
  const [readAddress, setReadAddress] = useState(first);
  const [quantity, setQuantity] = useState(1);
  const [andMask, setAndMask] = useState('65535');
  const [orMask, setOrMask] = useState('0');
  const [registers, setRegisters] = useState('0');
  const [summary, setSummary] = useState('');
  const [error, setError] = useState<Message | null>(null);

  const maskWrite = () => {
    const and = encodeValue(andMask, 'unsigned', 'ABCD');
    const or = encodeValue(orMask, 'unsigned', 'ABCD');
    if (and === null || or === null) {
      setError({ key: 'valueInvalid' });
      return;
    }
    props
      .onWrite({ slave, function: 22, address: toWireAddress(address, base1), coils: [], registers: [...and, ...or] })
      .then(props.onClose, (failure: unknown) => setError({ text: errorText(failure) }));
  };

  const readWrite = () => {
    const list = parseRegisterList(registers);
    if (!list.ok) {
      setError({ text: list.error });
      return;
    }
    props
      .onRead({
        slave,
        function: 23,
        address: toWireAddress(readAddress, base1),
        quantity,
        log: true,
        writeAddress: toWireAddress(address, base1),
        writeRegisters: list.registers,
      })
      .then(
        (result) => {
          setSummary((result.registers ?? []).join(', '));
          setError(null);
        },
        (failure: unknown) => setError({ text: errorText(failure) }),
      );
  };

  // Over the whole window, outside the panel: the panel is laid out on its own, and an overlay
  // inside it would cover only the panel.
  return createPortal(
    <div className="modal-backdrop" onMouseDown={props.onClose}>
      <div className="modal" role="dialog" aria-modal="true" onMouseDown={(e) => e.stopPropagation()}>
        <h2>{t(dialog.kind === 'mask' ? 'maskWrite' : 'rwTitle')}</h2>
        {dialog.kind === 'mask' ? (
          <div className="fields">
            <PollNumberField label={t('address')} value={address} min={first} max={65535} onChange={setAddress} />
            <PollTextField label={t('andMask')} value={andMask} onChange={setAndMask} />
            <PollTextField label={t('orMask')} value={orMask} onChange={setOrMask} />
          </div>
        ) : (
          <div className="fields">
            <PollNumberField label={t('readAddr')} value={readAddress} min={first} max={65535} onChange={setReadAddress} />
            <PollNumberField label={t('quantity')} value={quantity} min={1} max={125} onChange={setQuantity} />
            <PollNumberField label={t('writeAddr')} value={address} min={first} max={65535} onChange={setAddress} />
            <PollTextField label={t('writeRegs')} value={registers} onChange={setRegisters} />
            {summary !== '' && <p className="summary">{summary}</p>}
          </div>
        )}
        <PanelMessage className="error-text" message={error} />
        <div className="modal-actions">
          <button type="button" onClick={props.onClose}>
            {t('close')}
          </button>
          <button type="button" className="primary" onClick={dialog.kind === 'mask' ? maskWrite : readWrite}>
            {t('write')}
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}
