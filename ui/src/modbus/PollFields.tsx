// The small labelled fields that the poll editor and the read/write dialog share.

import { useState } from 'react';

import { readNumber } from './formats';

// A typed number made whole and kept in range; text that is no number gives the minimum.
export function wholeInRange(text: string, min: number, max: number): number {
  const x = readNumber(text);
  if (!Number.isFinite(x)) return min;
  return Math.min(max, Math.max(min, Math.round(x))) + 0;
}

export function PollNumberField(props: {
  label: string;
  value: number;
  min: number;
  max: number;
  onChange: (value: number) => void;
}) {
  // While the field has focus it shows what is typed; the clamped number is what is used, and
  // what it shows once focus leaves.
  const [typed, setTyped] = useState<string | null>(null);
  return (
    <label className="field">
      <span>{props.label}</span>
      <input
        type="number"
        min={props.min}
        max={props.max}
        value={typed ?? String(props.value)}
        onFocus={(e) => setTyped(e.currentTarget.value)}
        onBlur={() => setTyped(null)}
        onChange={(e) => {
          setTyped(e.currentTarget.value);
          props.onChange(wholeInRange(e.currentTarget.value, props.min, props.max));
        }}
      />
    </label>
  );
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
