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
      <span>{t('txCount', { n: result?.tx ?? 0 })}</span>
      <span className={result && result.err > 0 ? 'bad' : undefined}>{t('errCount', { n: result?.err ?? 0 })}</span>
      <span>{t('scanCost', { n: result?.ms ?? 0 })}</span>
      <span>{t(device.fn === 2 || device.fn === 4 ? 'pollReadonly' : 'cellHint')}</span>
      {several && <span>{t('pollTurn')}</span>}
      {stride > 1 && <span>{t('groupHint', { stride })}</span>}
      {check !== null && <span className="bad">{t(check, { limit, stride: stride || 1 })}</span>}
      {tail > 0 && <span className="bad">{t('tailLeft', { n: tail })}</span>}
      {result && result.error !== '' && <span className="bad">{translateMessage(result.error, t)}</span>}
      {error !== null && <PanelMessage className="bad" message={error} />}
    </div>
  );
});
