// A frame's body as text nodes only: whatever a peer sends, markup included, is never parsed.
import { memo } from 'react';
import { useI18n } from '../i18n/I18nProvider';
import { translateMessage } from '../i18n/backendMessages';
import { jsonTokens, renderFrame, type FrameContent } from './render';

interface Props {
  frame: FrameContent;
  mode: string;
}

export const FrameBody = memo(function FrameBody({ frame, mode }: Props) {
  const { t } = useI18n();
  const text = frame.text ? translateMessage(frame.text, t) : frame.text;
  const body = renderFrame({ ...frame, text }, mode);
  if (body.kind === 'text') return <span className="body">{body.text}</span>;
  return (
    <span className="body json">
      {body.heading !== '' && (
        <span className="json-topic">
          {body.heading}
          <br />
        </span>
      )}
      {jsonTokens(body.text).map((token, i) =>
        token.kind === 'plain' ? token.text : (
          <span key={i} className={`json-${token.kind}`}>
            {token.text}
          </span>
        ),
      )}
    </span>
  );
});
