// Start and stop the built-in broker and tell where devices reach it. The status belongs to the
// page root, one for every MQTT tab; the card keeps only its port field and its error line.
import { useEffect, useState } from 'react';
import { errorText } from '../bridge/bridge';
import type { BrokerStatus } from '../bridge/types';
import { NumberField } from '../connection/NumberField';
import { useI18n } from '../i18n/I18nProvider';
import { translateMessage } from '../i18n/backendMessages';

export interface BrokerCardProps {
  broker: BrokerStatus;
  onStart: (port: number) => Promise<void>;
  onStop: () => Promise<void>;
}

const DEFAULT_PORT = 1883;

// A fraction is sent as typed, so that the backend refuses it with its own text rather than the
// page quietly starting on another port.
const asTyped = (n: number) => n;

export function BrokerCard({ broker, onStart, onStop }: BrokerCardProps) {
  const { t } = useI18n();
  const runningPort = broker.running && broker.port > 0 ? broker.port : null;
  const [port, setPort] = useState(runningPort ?? DEFAULT_PORT);
  const [error, setError] = useState('');

  // After a stop the field keeps the port the broker last ran on.
  useEffect(() => {
    if (runningPort !== null) setPort(runningPort);
  }, [runningPort]);

  const fail = (e: unknown) => setError(errorText(e));
  const start = () => onStart(port).then(() => setError(''), fail);
  const stop = () => onStop().then(() => setError(''), fail);

  return (
    <section className="card">
      <h3>{t('localBroker')}</h3>
      <div className="stack">
        <NumberField
          label={t('brokerPort')}
          value={port}
          min={1}
          max={65535}
          whole={asTyped}
          disabled={broker.running}
          onChange={setPort}
        />
        {broker.running ? (
          <>
            <div className="summary">{t('brokerRunning', { port: broker.port })}</div>
            <div className="summary">{t('brokerHint')}</div>
            {broker.addresses.length > 0 ? (
              <div className="broker-ips">
                {broker.addresses.map((address, i) => (
                  <code key={`${i}:${address}`}>{address}</code>
                ))}
              </div>
            ) : (
              <div className="summary">{t('brokerNoAddress')}</div>
            )}
            <button type="button" onClick={() => void stop()}>
              {t('stopBroker')}
            </button>
          </>
        ) : (
          <>
            <div className="summary">{t('brokerIdle')}</div>
            <button type="button" className="primary" onClick={() => void start()}>
              {t('startBroker')}
            </button>
          </>
        )}
        <div className="error-text">{error && translateMessage(error, t)}</div>
      </div>
    </section>
  );
}
