// Subscribe, unsubscribe and publish on an MQTT tab. The panel sends nothing itself: the page
// root makes the calls and keeps the subscription list in the tab, so it outlives the panel.
import { useEffect, useId, useState } from 'react';
import { errorText } from '../bridge/bridge';
import type { PayloadMode } from '../bridge/types';
import { useI18n } from '../i18n/I18nProvider';
import { translateMessage } from '../i18n/backendMessages';
import type { Subscription } from '../sessions/tabs';

// What the user set in a tab's panel, kept by the session view for the tab's life.
export interface MqttDraft {
  topic: string;
  qos: number;
  payload: string;
  mode: PayloadMode;
  retain: boolean;
}

export interface MqttPanelProps {
  connected: boolean;
  draft?: MqttDraft;
  onDraft?: (draft: MqttDraft) => void;
  subscriptions: readonly Subscription[];
  onSubscribe: (topic: string, qos: number) => Promise<void>;
  onUnsubscribe: (topic: string) => Promise<void>;
  onPublish: (topic: string, qos: number, retain: boolean, mode: PayloadMode, payload: string) => Promise<unknown>;
}

const QOS_LEVELS = [0, 1, 2] as const;

export function MqttPanel(props: MqttPanelProps) {
  const { connected, draft, onDraft } = props;
  const { t } = useI18n();
  const topicId = useId();
  const qosId = useId();
  const modeId = useId();
  const [topic, setTopic] = useState(draft?.topic ?? 'quillmoor/topic');
  const [qos, setQos] = useState(draft?.qos ?? 0);
  const [payload, setPayload] = useState(draft?.payload ?? '');
  const [mode, setMode] = useState<PayloadMode>(draft?.mode ?? 'ascii');
  const [retain, setRetain] = useState(draft?.retain ?? false);
  const [error, setError] = useState('');

  useEffect(() => {
    onDraft?.({ topic, qos, payload, mode, retain });
  }, [topic, qos, payload, mode, retain, onDraft]);

  // Each completion sets the line when it arrives, so it tells how the last one to finish went.
  const fail = (e: unknown) => setError(errorText(e));
  const subscribe = () => props.onSubscribe(topic, qos).then(() => setError(''), fail);
  // A successful unsubscribe leaves an earlier error standing.
  const unsubscribe = (of: string) => props.onUnsubscribe(of).catch(fail);
  const publish = () => props.onPublish(topic, qos, retain, mode, payload).then(() => setError(''), fail);

  return (
    <section className="panel">
      <div className="mqtt">
        <div className="fields">
          <div className="field grow">
            <label htmlFor={topicId}>{t('topic')}</label>
            <input id={topicId} type="text" value={topic} onChange={(e) => setTopic(e.target.value)} />
          </div>
          <div className="field">
            <label htmlFor={qosId}>QoS</label>
            <select id={qosId} value={qos} onChange={(e) => setQos(Number(e.target.value))}>
              {QOS_LEVELS.map((level) => (
                <option key={level} value={level}>
                  {level}
                </option>
              ))}
            </select>
          </div>
          <button type="button" disabled={!connected} onClick={() => void subscribe()}>
            {t('subscribe')}
          </button>
        </div>
        <div className="profile-list">
          {props.subscriptions.length === 0 && <div className="summary">{t('noSubs')}</div>}
          {props.subscriptions.map((s) => (
            <div key={s.topic} className="profile-row">
              <span>
                {s.topic} <span className="summary">QoS {s.qos}</span>
              </span>
              <button type="button" disabled={!connected} onClick={() => void unsubscribe(s.topic)}>
                {t('unsubscribe')}
              </button>
            </div>
          ))}
        </div>
        <div className="fields">
          <div className="field">
            <label htmlFor={modeId}>{t('payload')}</label>
            <select id={modeId} value={mode} onChange={(e) => setMode(e.target.value === 'hex' ? 'hex' : 'ascii')}>
              <option value="ascii">{t('text')}</option>
              <option value="hex">HEX</option>
            </select>
          </div>
          <label className="check">
            <input type="checkbox" checked={retain} onChange={(e) => setRetain(e.target.checked)} />
            Retain
          </label>
          <button type="button" disabled={!connected} onClick={() => void publish()}>
            {t('publish')}
          </button>
        </div>
        <textarea
          value={payload}
          placeholder={mode === 'hex' ? '01 02 03' : t('messagePlaceholder')}
          onChange={(e) => setPayload(e.target.value)}
        />
        <div className="error-text">{error && translateMessage(error, t)}</div>
      </div>
    </section>
  );
}
