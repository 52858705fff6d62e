// The controls the inspector's send and receive cards are made of: a labelled row of modes of
// which one is pressed, and buttons that each turn one on/off setting over.

type FlagOf<S> = { [K in keyof S]: S[K] extends boolean ? K : never }[keyof S];

interface SegmentProps<T extends string> {
  label: string;
  value: T;
  options: readonly (readonly [T, string])[];
  onPick: (value: T) => void;
}

export function SegmentField<T extends string>({ label, value, options, onPick }: SegmentProps<T>) {
  return (
    <div className="field">
      <label>{label}</label>
      <div className="segment" role="radiogroup" aria-label={label}>
        {options.map(([option, text]) => (
          <button key={option} type="button" aria-pressed={value === option} onClick={() => onPick(option)}>
            {text}
          </button>
        ))}
      </div>
    </div>
  );
}

interface FlagProps<S> {
  settings: S;
  flags: readonly (readonly [FlagOf<S>, string])[];
  onChange: (settings: S) => void;
}

// Stored settings are laid over the defaults unchecked, so a flag is read as a truth value.
export function FlagButtons<S>({ settings, flags, onChange }: FlagProps<S>) {
  return flags.map(([flag, text]) => (
    <button
      key={String(flag)}
      type="button"
      aria-pressed={Boolean(settings[flag])}
      onClick={() => onChange({ ...settings, [flag]: !settings[flag] })}
    >
      {text}
    </button>
  ));
}
