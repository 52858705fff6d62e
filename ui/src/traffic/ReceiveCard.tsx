import { memo } from 'react';
// The inspector's receive settings: view mode, wrapping, columns and direction filters for every
// log, and the shown session's own autoscroll.
import type { ViewMode } from '../frames/render';
import { useI18n } from '../i18n/I18nProvider';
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
        <div className="field">
          <label>{t('display')}</label>
          <div className="segment" role="radiogroup" aria-label={t('display')}>
            {modes.map(([mode, label]) => (
              <button
                key={mode}
                type="button"
                aria-pressed={settings.mode === mode}
                onClick={() => onChange({ ...settings, mode })}
              >
                {label ? t(label) : mode.toUpperCase()}
              </button>
            ))}
          </div>
        </div>
        <div className="choice-grid" role="group" aria-label={t('rxSettings')}>
          <button type="button" aria-pressed={!paused} onClick={onTogglePause}>
            {t('autoscroll')}
          </button>
          {flags.map(([flag, label]) => (
            <button
              key={flag}
              type="button"
              aria-pressed={Boolean(settings[flag])}
              onClick={() => onChange({ ...settings, [flag]: !settings[flag] })}
            >
              {t(label)}
            </button>
          ))}
        </div>
      </div>
    </section>
  );
});
