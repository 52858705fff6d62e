import { memo } from 'react';
// The inspector's receive settings: view mode, wrapping, columns and direction filters for every
// log, and the shown session's own autoscroll.
import type { ViewMode } from '../frames/render';
import { useI18n } from '../i18n/I18nProvider';
import { FlagButtons, SegmentField } from '../send/SettingControls';
import type { RxSettings } from './rxSettings';

interface Props {
  settings: RxSettings;
  paused: boolean;
  onChange: (settings: RxSettings) => void;
  onTogglePause: () => void;
}

const modes: readonly [ViewMode, string | null][] = [
  ['both', 'all'],
  ['hex', null],
  ['ascii', null],
];

type Flag = 'wrap' | 'showTime' | 'showPeer' | 'showRx' | 'showTx';
const flags: readonly [Flag, string][] = [
  ['wrap', 'wrap'],
  ['showTime', 'time'],
  ['showPeer', 'peer'],
  ['showRx', 'showRx'],
  ['showTx', 'showTx'],
];

export const ReceiveCard = memo(function ReceiveCard({ settings, paused, onChange, onTogglePause }: Props) {
  const { t } = useI18n();
  return (
    <section className="card">
      <h3>{t('rxSettings')}</h3>
      <div className="stack">
        <SegmentField
          label={t('display')}
          value={settings.mode}
          options={modes.map(([mode, label]) => [mode, label ? t(label) : mode.toUpperCase()] as const)}
          onPick={(mode) => onChange({ ...settings, mode })}
        />
        <div className="choice-grid" role="group" aria-label={t('rxSettings')}>
          <button type="button" aria-pressed={!paused} onClick={onTogglePause}>
            {t('autoscroll')}
          </button>
          <FlagButtons
            settings={settings}
            flags={flags.map(([flag, label]) => [flag, t(label)] as const)}
            onChange={onChange}
          />
        </div>
      </div>
    </section>
  );
});
