import { useId } from 'react';
import type { SerialPortEntry } from '../bridge/types';
import { useI18n } from '../i18n/I18nProvider';

interface Props {
  port: string;
  ports: readonly SerialPortEntry[];
  disabled: boolean;
  onChange: (port: string) => void;
  onRefresh: () => void;
}

export function SerialPortSelect({ port, ports, disabled, onChange, onRefresh }: Props) {
  const { t } = useI18n();
  const id = useId();
  // A port that is gone (or came with a profile from another machine) stays selectable.
  const missing = port !== '' && !ports.some((p) => p.name === port);
  return (
    <div className="field">
      <label htmlFor={id}>{t('serialPort')}</label>
      <div className="inline-control">
        <select id={id} className="port-pick" value={port} disabled={disabled} onChange={(e) => onChange(e.target.value)}>
          <option value="">{t('pickPort')}</option>
          {ports.map((p) => (
            <option key={p.name} value={p.name}>
              {p.name}
            </option>
          ))}
          {missing && <option value={port}>{port}</option>}
        </select>
        <button type="button" disabled={disabled} onClick={onRefresh}>
          {t('refresh')}
        </button>
      </div>
    </div>
  );
}
