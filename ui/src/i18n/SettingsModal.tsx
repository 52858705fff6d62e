// The settings dialog: every choice takes effect and is stored as it is made; closing undoes
// nothing.

import { useI18n } from './I18nProvider';
import { isLanguageCode, languages } from './languages';

interface ColourFieldProps {
  label: string;
  value: string;
  onChange: (colour: string) => void;
}

function ColourField({ label, value, onChange }: ColourFieldProps) {
  return (
    <div className="field">
      <span>{label}</span>
      <div className="color-row">
        <input
          type="color"
          aria-label={label}
          value={value}
          onChange={(e) => onChange(e.target.value)}
        />
        <span className="summary">{value}</span>
      </div>
    </div>
  );
}

export function SettingsModal({ onClose }: { onClose: () => void }) {
  const { t, languagePreference, setLang, rxColor, txColor, setRxColor, setTxColor, resetColors } =
    useI18n();
  return (
    <div className="drawer-backdrop" onClick={onClose}>
      <div
        className="modal"
        role="dialog"
        aria-modal="true"
        aria-labelledby="settings-title"
        onClick={(e) => e.stopPropagation()}
      >
        <h2 id="settings-title">{t('settingsTitle')}</h2>
        <div className="stack">
          <div className="field">
            <label htmlFor="app-language">{t('language')}</label>
            <select
              id="app-language"
              dir="ltr"
              value={languagePreference}
              onChange={(e) => setLang(isLanguageCode(e.target.value) ? e.target.value : 'system')}
            >
              <option value="system">{t('followSystem')}</option>
              {languages.map((language) => (
                <option key={language.code} value={language.code} lang={language.tag}>
                  {language.label}
                </option>
              ))}
            </select>
          </div>
          <ColourField label={t('rxColor')} value={rxColor} onChange={setRxColor} />
          <ColourField label={t('txColor')} value={txColor} onChange={setTxColor} />
        </div>
        <div className="modal-actions">
          <button type="button" onClick={resetColors}>
            {t('resetColors')}
          </button>
          <button type="button" className="primary" onClick={onClose}>
            {t('close')}
          </button>
        </div>
      </div>
    </div>
  );
}
