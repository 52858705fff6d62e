// The log head's status: the state's label, and the session's message after it unless that
// message only repeats the label.
import type { SessionState } from '../bridge/types';
import { translateMessage } from '../i18n/backendMessages';
import { lookup, type Translate } from '../i18n/languages';

const english: Translate = (key, args) => lookup('en', key, args);

function shownDetail(detail: string, t: Translate): string {
  if (detail === '') return '';
  return detail === 'connectingNow' ? t('connectingNow') : translateMessage(detail, t);
}

// What is compared is what a reader sees, not the backend's text, and in English as well as in
// the window's language: a catalog may word the state ("接続済み") and the event that brought it
// ("接続しました") apart, and the two still say the same.
function repeats(state: SessionState, detail: string, t: Translate): boolean {
  const same = (a: string, b: string) => a.trim().toLocaleLowerCase() === b.trim().toLocaleLowerCase();
  return (
    same(shownDetail(detail, t), t(`state.${state}`)) || same(shownDetail(detail, english), english(`state.${state}`))
  );
}

export function statusText(state: SessionState, detail: string, t: Translate): string {
  const label = t(`state.${state}`);
  if (detail === '' || repeats(state, detail, t)) return label;
  return `${label} · ${shownDetail(detail, t)}`;
}
