// An error the panel or its dialog shows: a catalog entry of the page, or a text from the backend
// (or an "err." key of the page) that goes through the message translation.

import { useI18n } from '../i18n/I18nProvider';
import { translateMessage } from '../i18n/backendMessages';

export type Message = { key: string } | { text: string };

export function PanelMessage(props: { className: string; message: Message | null }) {
  const { t } = useI18n();
  const { message } = props;
  const text = message === null ? '' : 'key' in message ? t(message.key) : translateMessage(message.text, t);
  return <div className={props.className}>{text}</div>;
}
