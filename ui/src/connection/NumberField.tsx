import { useId, useState } from 'react';
import { clampNumber } from './fields';

interface Props {
  label: string;
  value: number;
  min?: number;
  max?: number;
  disabled?: boolean;
  // How a typed fraction is made whole: cut toward zero unless a field says otherwise.
  whole?: (n: number) => number;
  onChange: (value: number) => void;
}

// The configuration takes the clamped whole number at every keystroke, but while the field has
// focus it shows what is typed: clamping the text itself would turn the first digit of 500 into
// the minimum 100 and make the value impossible to type. On leaving, the field shows the value.
export function NumberField({ label, value, min, max, disabled, whole, onChange }: Props) {
  const id = useId();
  const [draft, setDraft] = useState<string | null>(null);
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      <input
        id={id}
        type="number"
        min={min}
        max={max}
        disabled={disabled}
        value={draft ?? String(value)}
        onFocus={() => setDraft(String(value))}
        onBlur={() => setDraft(null)}
        onChange={(e) => {
          setDraft(e.target.value);
          onChange(clampNumber(e.target.value, min, max, whole));
        }}
      />
    </div>
  );
}
