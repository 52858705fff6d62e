// The left column of the poll panel: the buttons that add, copy, delete, save and import devices,
// and the list of devices with the error line of each.

import { memo, useRef } from 'react';

import { useI18n } from '../i18n/I18nProvider';
import { translateMessage } from '../i18n/backendMessages';
import type { PanelActions } from './panelActions';
import { MAX_DEVICES, type PollDevice } from './setup';

const twoDigits = (fn: number) => String(fn).padStart(2, '0');

// Drawn again only for an edit of the devices, another selection or a changed error line: not
// for an answer that leaves them as they were.
export const PollDeviceList = memo(function PollDeviceList(props: {
  polls: readonly PollDevice[];
  selectedId: string;
  errors: readonly string[];
  actions: PanelActions;
}) {
  const { t } = useI18n();
  const { polls, selectedId, errors, actions } = props;
  const fileInput = useRef<HTMLInputElement>(null);
  return (
    <div className="poll-devices">
      <div className="poll-device-actions">
        <button type="button" disabled={polls.length >= MAX_DEVICES} onClick={actions.addDevice}>
          {t('addDevice')}
        </button>
        <button type="button" disabled={polls.length >= MAX_DEVICES} onClick={actions.copyDevice}>
          {t('copyDevice')}
        </button>
        <button type="button" disabled={polls.length < 2} onClick={actions.deleteDevice}>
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
        {polls.map((d, i) => {
          const failure = errors[i] ?? '';
          return (
            <button
              type="button"
              key={d.id}
              className={d.id === selectedId ? 'poll-device active' : 'poll-device'}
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
  );
});
