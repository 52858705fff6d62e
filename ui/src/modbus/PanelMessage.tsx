// An error the panel or its dialog shows: a catalog entry of the page, or a text from the backend
// (or an "err." key of the page) that goes through the message translation.

import { useI18n } from '../i18n/I18nProvider';
import { translateMessage } from '../i18n/backendMessages';

export type Message = { key: string } | { text: string };

// titled: shown where the line may cut it short, with its whole text as its tooltip.
export function PanelMessage(props: { className: string; message: Message | null; titled?: boolean }) {
  const { t } = useI18n();
  const { message } = props;
  const text = message === null ? '' : 'key' in message ? t(message.key) : translateMessage(message.text, t);
  return (
    <div className={props.className} title={props.titled ? text : undefined}>
      {text}
    </div>
  );
}
