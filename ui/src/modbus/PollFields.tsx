// The small labelled fields that the poll editor and the read/write dialog share, and the format
// choices of the editor and the value table.

import { useMemo } from 'react';

import { NumberField } from '../connection/NumberField';
import { useI18n } from '../i18n/I18nProvider';
import { FORMATS } from './formats';

// Every number of the poll editor and the dialog is a whole one (a slave, an address, a count, a
// time in milliseconds): a typed fraction goes to the nearest.
export function PollNumberField(props: {
  label: string;
  value: number;
  min: number;
  max: number;
  onChange: (value: number) => void;
}) {
  return <NumberField {...props} whole={Math.round} />;
}

export function PollTextField(props: { label: string; value: string; onChange: (value: string) => void }) {
  return (
    <label className="field grow">
      <span>{props.label}</span>
      <input type="text" value={props.value} onChange={(e) => props.onChange(e.currentTarget.value)} />
    </label>
  );
}

export function PollSelectField<K extends string | number>(props: {
  label: string;
  value: K;
  options: readonly (readonly [K, string])[];
  disabled?: boolean;
  onChange: (value: K) => void;
}) {
  return (
    <label className="field">
      <span>{props.label}</span>
      <select
        value={String(props.value)}
        disabled={props.disabled}
        onChange={(e) => {
          const chosen = props.options.find(([key]) => String(key) === e.currentTarget.value);
          if (chosen) props.onChange(chosen[0]);
        }}
      >
        {props.options.map(([key, label]) => (
          <option key={String(key)} value={String(key)}>
            {label}
          </option>
        ))}
      </select>
    </label>
  );
}

// The eight value formats with their labels in the chosen language, for the format selects.
export function useFormatOptions() {
  const { t } = useI18n();
  return useMemo(() => FORMATS.map((f) => [f, t('fmt.' + f)] as const), [t]);
}
