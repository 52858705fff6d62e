// The status line of the poll panel: the selected device's counters and what keeps it from being
// read or shown as the user expects.

import { memo } from 'react';

import { useI18n } from '../i18n/I18nProvider';
import { translateMessage } from '../i18n/backendMessages';
import { PanelMessage, type Message } from './PanelMessage';
import { checkPollDevice, rowStride, type PollResult, type PollRow } from './poll';
import { quantityLimit, type PollDevice } from './setup';

// The one part of the panel that every answer of the selected device draws again.
export const PollStatus = memo(function PollStatus(props: {
  device: PollDevice;
  rows: readonly PollRow[];
  several: boolean;
  result: PollResult | undefined;
  error: Message | null;
}) {
  const { t } = useI18n();
  const { device, rows, several, result, error } = props;
  const limit = quantityLimit(device.fn);
  const check = checkPollDevice(device);
  const stride = rowStride(rows);
  const tail = rows.at(-1)?.remainder ?? 0;
  return (
    <div className="poll-status">
      <Item text={t('txCount', { n: result?.tx ?? 0 })} />
      <Item text={t('errCount', { n: result?.err ?? 0 })} bad={result !== undefined && result.err > 0} />
      <Item text={t('scanCost', { n: result?.ms ?? 0 })} />
      <Item text={t(device.fn === 2 || device.fn === 4 ? 'pollReadonly' : 'cellHint')} />
      {several && <Item text={t('pollTurn')} />}
      {stride > 1 && <Item text={t('groupHint', { stride })} />}
      {check !== null && <Item text={t(check, { limit, stride: stride || 1 })} bad />}
      {tail > 0 && <Item text={t('tailLeft', { n: tail })} bad />}
      {result && result.error !== '' && <Item text={translateMessage(result.error, t)} bad />}
      {error !== null && <PanelMessage className="bad" message={error} titled />}
    </div>
  );
});

// The line is one line high: an item it cuts short shows whole as its tooltip.
function Item(props: { text: string; bad?: boolean }) {
  return (
    <span className={props.bad ? 'bad' : undefined} title={props.text}>
      {props.text}
    </span>
  );
}
