// The composer under a raw-byte session's log: text or hex, sent once or repeatedly.
import { memo, useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { errorText } from '../bridge/bridge';
import type { ClientInfo, PayloadMode } from '../bridge/types';
import { translateMessage } from '../i18n/backendMessages';
import { useI18n } from '../i18n/I18nProvider';
import { useRepeat } from './useRepeat';
import { withSuffix } from './txSettings';

export interface Seed {
  n: number;
  payload: string;
}

// What the user typed into a tab's composer, kept by the session view for the tab's life: a
// composer shown again starts from it. `seed` is the number of the last pick it took.
export interface ComposerDraft {
  text: string;
  mode: PayloadMode;
  seed: number | null;
}

interface Props {
  disabled: boolean;
  clients: readonly ClientInfo[];
  showTarget: boolean;
  mode: PayloadMode;
  suffix: string;
  appendCrc: boolean;
  clearAfter: boolean;
  repeatMs: number;
  seed: Seed | null;
  draft?: ComposerDraft;
  onDraft?: (draft: ComposerDraft) => void;
  onSend: (payload: string, mode: PayloadMode, appendCrc16: boolean, target: string) => Promise<unknown>;
  onSent: (text: string, mode: PayloadMode) => void;
}

export const SendBar = memo(function SendBar(props: Props) {
  const { disabled, mode, suffix, appendCrc, seed, draft, onDraft } = props;
  const { t } = useI18n();
  const [text, setText] = useState(draft?.text ?? '');
  const [target, setTarget] = useState('all');
  const [repeating, setRepeating] = useState(false);
  const [error, setError] = useState('');
  // A draft with text in it is the user's newest word in this tab: a pick made while the tab was
  // not shown does not overwrite it.
  const takenSeed = useRef<number | null>(draft && draft.text !== '' ? (seed?.n ?? draft.seed) : (draft?.seed ?? null));

  useEffect(() => {
    if (seed && seed.n !== takenSeed.current) {
      takenSeed.current = seed.n;
      setText(seed.payload);
    }
  }, [seed]);

  useEffect(() => {
    onDraft?.({ text, mode, seed: takenSeed.current });
  }, [text, mode, seed, onDraft]);

  // Read by a repeat send when it starts and when it fails: the loop itself stops only once the
  // render that disabled the composer has been committed.
  const disabledRef = useRef(disabled);
  disabledRef.current = disabled;

  // Leaving "connected" ends a repeat for good; it does not resume on reconnection.
  useEffect(() => {
    if (disabled) setRepeating(false);
  }, [disabled]);

  const sendOnce = () => props.onSend(withSuffix(text, mode, suffix), mode, appendCrc, target);

  const sendNow = async () => {
    if (disabled) return;
    const typed = text;
    try {
      await sendOnce();
    } catch (e) {
      setError(errorText(e));
      return;
    }
    props.onSent(typed, mode);
    if (props.clearAfter) setText('');
    setError('');
  };

  useRepeat(repeating && !disabled, props.repeatMs, [text, mode, suffix, appendCrc, target], async () => {
    if (disabledRef.current) return false;
    try {
      await sendOnce();
      setError('');
      return true;
    } catch (e) {
      // A send still under way when the session went down is refused for that reason alone;
      // the stop is what the user asked for, not an error.
      if (disabledRef.current) return false;
      setError(errorText(e));
      setRepeating(false);
      return false;
    }
  });

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    // An input method's Enter confirms its composition; it must not send.
    if (e.key !== 'Enter' || e.shiftKey || e.nativeEvent.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    void sendNow();
  };

  const toggleRepeat = () => {
    if (repeating) {
      setRepeating(false);
      return;
    }
    props.onSent(text, mode);
    setRepeating(true);
  };

  return (
    <section className="composer">
      <div className="composer-head">
        <h2 className="log-title">{t('dataSend')}</h2>
        {props.showTarget && (
          <select aria-label={t('allClients')} value={target} onChange={(e) => setTarget(e.target.value)}>
            <option value="all">{t('allClients')}</option>
            {props.clients.map((c) => (
              <option key={c.id} value={c.id}>
                {c.peer || c.id}
              </option>
            ))}
          </select>
        )}
        <span className="spacer" />
        <button type="button" aria-pressed={repeating} disabled={disabled} onClick={toggleRepeat}>
          {t(repeating ? 'stopRepeat' : 'repeat')}
        </button>
      </div>
      <div className="composer-row">
        <textarea
          value={text}
          placeholder={t(mode === 'hex' ? 'hexPlaceholder' : 'asciiPlaceholder')}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onKeyDown}
        />
        <button type="button" className="primary send" disabled={disabled} onClick={() => void sendNow()}>
          {t('send')}
        </button>
      </div>
      <div className="error-text">{error && translateMessage(error, t)}</div>
    </section>
  );
});
