// The inspector's send settings, shared by every composer.
import { memo, useId, useState } from 'react';
import { useI18n } from '../i18n/I18nProvider';
import { FlagButtons, SegmentField } from './SettingControls';
import { repeatMsOf, type Suffix, type TxSettings } from './txSettings';

interface Props {
  settings: TxSettings;
  onChange: (settings: TxSettings) => void;
}

const modes = [
  ['hex', 'HEX'],
  ['ascii', 'ASCII'],
] as const;

const suffixes: readonly [Suffix, string | null][] = [
  ['none', 'suffixNone'],
  ['cr', null],
  ['lf', null],
  ['crlf', null],
];

export const SendCard = memo(function SendCard({ settings, onChange }: Props) {
  const { t } = useI18n();
  const suffixId = useId();
  const repeatId = useId();
  // As in the connection card: the stored interval follows each keystroke, the field shows what
  // is typed until it loses focus, so 500 can be typed although 5 alone is below the minimum.
  const [draft, setDraft] = useState<string | null>(null);
  return (
    <section className="card">
      <h3>{t('txSettings')}</h3>
      <div className="stack">
        <SegmentField
          label={t('encoding')}
          value={settings.mode}
          options={modes}
          onPick={(mode) => onChange({ ...settings, mode })}
        />
        <div className="field">
          <label htmlFor={suffixId}>{t('suffix')}</label>
          <select
            id={suffixId}
            value={settings.suffix}
            onChange={(e) => onChange({ ...settings, suffix: e.target.value as Suffix })}
          >
            {suffixes.map(([value, label]) => (
              <option key={value} value={value}>
                {label ? t(label) : value.toUpperCase()}
              </option>
            ))}
          </select>
        </div>
        <div className="field">
          <label htmlFor={repeatId}>{t('repeatMs')}</label>
          <input
            id={repeatId}
            type="number"
            min={20}
            value={draft ?? String(settings.repeatMs)}
            onFocus={() => setDraft(String(settings.repeatMs))}
            onBlur={() => setDraft(null)}
            onChange={(e) => {
              setDraft(e.target.value);
              onChange({ ...settings, repeatMs: repeatMsOf(e.target.value) });
            }}
          />
        </div>
        <div className="choice-grid" role="group" aria-label={t('txSettings')}>
          <FlagButtons
            settings={settings}
            flags={[
              ['appendCrc', 'CRC16'],
              ['clearAfter', t('clearAfter')],
            ]}
            onChange={onChange}
          />
        </div>
      </div>
    </section>
  );
});
