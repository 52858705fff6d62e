import { useId } from 'react';
import type { LocalAddress } from '../bridge/types';
import { useI18n } from '../i18n/I18nProvider';

interface Props {
  label: string;
  value: string;
  localIps: readonly LocalAddress[];
  bind: boolean; // a listening address: "all interfaces" is offered too
  disabled: boolean;
  onChange: (host: string) => void;
  onRefresh: () => void;
}

const fixedNames = new Set(['allNics', 'loopback']);

// The fixed entries first, then the fetched ones; the first entry of an address wins.
export function hostEntries(localIps: readonly LocalAddress[], bind: boolean): LocalAddress[] {
  const entries: LocalAddress[] = bind
    ? [{ address: '0.0.0.0', name: 'allNics' }, { address: '127.0.0.1', name: 'loopback' }]
    : [{ address: '127.0.0.1', name: 'loopback' }];
  const seen = new Set(entries.map((e) => e.address));
  for (const entry of localIps) {
    if (seen.has(entry.address)) continue;
    seen.add(entry.address);
    entries.push(entry);
  }
  return entries;
}

export function HostPicker({ label, value, localIps, bind, disabled, onChange, onRefresh }: Props) {
  const { t } = useI18n();
  const id = useId();
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      <div className="inline-control">
        <input
          id={id}
          type="text"
          value={value}
          placeholder={t('hostPlaceholder')}
          disabled={disabled}
          onChange={(e) => onChange(e.target.value)}
        />
        {/* Always back on the first option, so the same entry can be picked twice in a row. */}
        <select
          className="host-pick"
          aria-label={t('pickHost', { label })}
          value=""
          disabled={disabled}
          onChange={(e) => {
            if (e.target.value !== '') onChange(e.target.value);
          }}
        >
          <option value="">{t('localMachine')}</option>
          {hostEntries(localIps, bind).map((e) => (
            <option key={e.address} value={e.address}>
              {`${e.address} ${fixedNames.has(e.name) ? t(e.name) : e.name}`}
            </option>
          ))}
        </select>
        <button type="button" disabled={disabled} onClick={onRefresh}>
          {t('fetchIps')}
        </button>
      </div>
    </div>
  );
}
