// One value of the poll table: shows the newest value until the user starts an edit, and hands
// the edit over when the user leaves the field.

import { useRef, useState } from 'react';

import { NO_VALUE } from './formats';

export function PollValueCell(props: { value: string; editable: boolean; onCommit: (text: string) => void }) {
  const shown = props.value === NO_VALUE ? '' : props.value;
  // The edit text, and the text the edit began with; null while no edit lasts.
  const [edit, setEdit] = useState<string | null>(null);
  const began = useRef('');
  const escaped = useRef(false);
  return (
    <input
      className="poll-value"
      placeholder={NO_VALUE}
      value={edit ?? shown}
      disabled={!props.editable}
      onFocus={() => {
        began.current = shown;
        escaped.current = false;
        setEdit(shown);
      }}
      onChange={(e) => setEdit(e.currentTarget.value)}
      onKeyDown={(e) => {
        if (e.key === 'Enter') {
          e.currentTarget.blur();
        } else if (e.key === 'Escape') {
          escaped.current = true;
          setEdit(shown);
          e.currentTarget.blur();
        }
      }}
      onBlur={(e) => {
        const text = e.currentTarget.value;
        setEdit(null);
        // An edit left as it began sends nothing: the device may have changed the value since,
        // and writing the old text back would undo that.
        if (!escaped.current && text !== began.current) props.onCommit(text);
      }}
    />
  );
}
