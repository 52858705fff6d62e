// The editor of the selected poll device, with the scan's pause, the two dialog buttons and the
// setup's log switch.

import { memo, useMemo } from 'react';

import { useI18n } from '../i18n/I18nProvider';
import { ORDERS, type ValueFormat, type WordOrder } from './formats';
import type { PanelActions } from './panelActions';
import { isRegisterFunction, zeroStart } from './poll';
import { PollNumberField, PollSelectField, useFormatOptions } from './PollFields';
import { quantityLimit, TEXT_LIMIT, type PollDevice } from './setup';

const FUNCTIONS: readonly (readonly [number, string])[] = [
  [1, 'readCoil'],
  [2, 'readDiscrete'],
  [3, 'readHolding'],
  [4, 'readInput'],
];

const ORDER_OPTIONS = ORDERS.map((o) => [o, o] as const);

const BASE_OPTIONS: readonly (readonly [number, string])[] = [
  [0, '0'],
  [1, '1'],
];

// Drawn again only when the device, the log switch or the connection changes: an answer leaves
// it as it is.
export const PollEditor = memo(function PollEditor(props: {
  device: PollDevice;
  log: boolean;
  connected: boolean;
  // Whether the table holds a 32- or 64-bit row, for which the word order counts.
  wide: boolean;
  actions: PanelActions;
}) {
  const { t } = useI18n();
  const { device, log, connected, wide, actions } = props;
  const functionOptions = useMemo(() => FUNCTIONS.map(([fn, key]) => [fn, t(key)] as const), [t]);
  const formatOptions = useFormatOptions();
  return (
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
      <PollSelectField label={t('pollFn')} value={device.fn} options={functionOptions} onChange={(fn) => actions.patch({ fn })} />
      <PollNumberField
        label={t('address')}
        value={device.address}
        min={device.base1 ? 1 : 0}
        max={65535}
        onChange={(address) => actions.patch({ address })}
      />
      <PollNumberField
        label={t('quantity')}
        value={device.quantity}
        min={1}
        max={quantityLimit(device.fn)}
        onChange={(quantity) => actions.patch({ quantity })}
      />
      <PollNumberField label={t('pollScan')} value={device.scanMs} min={50} max={60000} onChange={(scanMs) => actions.patch({ scanMs })} />
      <PollSelectField<ValueFormat>
        label={t('displayDefault')}
        value={device.display}
        options={formatOptions}
        disabled={!isRegisterFunction(device.fn)}
        onChange={actions.setDisplay}
      />
      <PollSelectField<WordOrder>
        label={t('wordOrder')}
        value={device.order}
        options={ORDER_OPTIONS}
        disabled={!wide}
        onChange={(order) => actions.patch({ order })}
      />
      <PollSelectField
        label={t('addrFrom')}
        value={device.base1 ? 1 : 0}
        options={BASE_OPTIONS}
        onChange={(base) => actions.patch({ base1: base === 1 })}
      />
      <button type="button" disabled={!connected} onClick={() => actions.patch({ polling: !device.polling })}>
        {t(device.polling ? 'pauseScan' : 'resumeScan')}
      </button>
      <button
        type="button"
        disabled={!connected || device.fn !== 3}
        onClick={() => actions.openDialog({ kind: 'mask', address: zeroStart(device) })}
      >
        {t('maskWrite')}
      </button>
      <button type="button" disabled={!connected || device.fn !== 3} onClick={() => actions.openDialog({ kind: 'rw' })}>
        {t('rwTitle')}
      </button>
      <label className="check">
        <input type="checkbox" checked={log} onChange={(e) => actions.setLog(e.currentTarget.checked)} />
        <span>{t('logTraffic')}</span>
      </label>
    </div>
  );
});
