// The inspector's connection settings of the active tab. It keeps nothing: every edit hands a
// whole new configuration to the page root, and the next render shows it.
import { memo, useId, type ReactNode } from 'react';
import type { LocalAddress, SerialPortEntry, SessionConfig, SessionKind, SessionState } from '../bridge/types';
import { useI18n } from '../i18n/I18nProvider';
import { configForKind, isLiveState, isSessionKind, kindLabelKey, sessionKinds } from '../sessions/kinds';
import { mainFields, mainHeading, secondCard, splitKeys, withField, type FieldDescriptor } from './fields';
import { HostPicker } from './HostPicker';
import { NumberField } from './NumberField';
import { SerialPortSelect } from './SerialPortSelect';

interface Props {
  config: SessionConfig;
  ports: readonly SerialPortEntry[];
  localIps: readonly LocalAddress[];
  state: SessionState;
  onChange: (config: SessionConfig) => void;
  onRefreshPorts: () => void;
  onRefreshLocalIps: () => void;
  onConnect: () => void;
  onDisconnect: () => void;
}

// A session still connecting (or reconnecting, which may go on for ever) can be stopped as a
// connected one can: Disconnect closes it.
const buttonText: Record<SessionState, string> = {
  disconnected: 'connect',
  error: 'connect',
  connecting: 'disconnect',
  connected: 'disconnect',
  disconnecting: 'disconnecting',
};

function TextField(props: { label: string; value: string; masked?: boolean; disabled: boolean; onChange: (v: string) => void }) {
  const id = useId();
  return (
    <div className="field">
      <label htmlFor={id}>{props.label}</label>
      <input
        id={id}
        type={props.masked ? 'password' : 'text'}
        value={props.value}
        disabled={props.disabled}
        onChange={(e) => props.onChange(e.target.value)}
      />
    </div>
  );
}

function ChoiceField(props: {
  label: string;
  value: string;
  options: readonly { value: string; label: string }[];
  disabled: boolean;
  onChange: (v: string) => void;
}) {
  const id = useId();
  return (
    <div className="field">
      <label htmlFor={id}>{props.label}</label>
      <select id={id} value={props.value} disabled={props.disabled} onChange={(e) => props.onChange(e.target.value)}>
        {props.options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </div>
  );
}

export const ConnectionCard = memo(function ConnectionCard(props: Props) {
  const { config, state, onChange } = props;
  const { t } = useI18n();
  const protocolId = useId();
  const locked = isLiveState(state);
  const values = config as unknown as Record<string, unknown>;
  const set = (key: string) => (value: string | number | boolean) => onChange(withField(config, key, value));

  const field = (f: FieldDescriptor): ReactNode => {
    const label = t(f.label);
    const value = values[f.key];
    switch (f.control) {
      case 'host':
      case 'listenHost':
        return (
          <HostPicker
            key={f.key}
            label={label}
            value={String(value ?? '')}
            localIps={props.localIps}
            bind={f.control === 'listenHost'}
            disabled={locked}
            onChange={set(f.key)}
            onRefresh={props.onRefreshLocalIps}
          />
        );
      case 'serialPort':
        return (
          <SerialPortSelect
            key={f.key}
            port={String(value ?? '')}
            ports={props.ports}
            disabled={locked}
            onChange={set(f.key)}
            onRefresh={props.onRefreshPorts}
          />
        );
      case 'number':
        return (
          <NumberField key={f.key} label={label} value={Number(value)} min={f.min} max={f.max} disabled={locked} onChange={set(f.key)} />
        );
      case 'choice':
        return (
          <ChoiceField
            key={f.key}
            label={label}
            value={String(value ?? '')}
            options={(f.options ?? []).map((o) => ({ value: o.value, label: t(o.label) }))}
            disabled={locked}
            onChange={set(f.key)}
          />
        );
      case 'check':
        return (
          <label key={f.key} className="check">
            <input type="checkbox" checked={value === true} disabled={locked} onChange={(e) => set(f.key)(e.target.checked)} />
            {label}
          </label>
        );
      case 'text':
      case 'password':
        return (
          <TextField key={f.key} label={label} value={String(value ?? '')} masked={f.control === 'password'} disabled={locked} onChange={set(f.key)} />
        );
    }
  };

  // Data bits and stop bits share one row.
  const fields = (list: readonly FieldDescriptor[]): ReactNode[] => {
    const out: ReactNode[] = [];
    for (let i = 0; i < list.length; i++) {
      const f = list[i]!;
      const next = list[i + 1];
      if (splitKeys.includes(f.key) && next && splitKeys.includes(next.key)) {
        out.push(
          <div key={`${f.key}+${next.key}`} className="split">
            {field(f)}
            {field(next)}
          </div>,
        );
        i++;
      } else {
        out.push(field(f));
      }
    }
    return out;
  };

  const second = secondCard[config.kind];
  const stoppable = state === 'connected' || state === 'connecting';
  return (
    <div className="inspector-form">
      <section className="card">
        <h3>{t(mainHeading(config.kind))}</h3>
        <div className="stack">
          <div className="field">
            <label htmlFor={protocolId}>{t('protocol')}</label>
            <select
              id={protocolId}
              value={config.kind}
              disabled={locked}
              onChange={(e) => {
                const kind = e.target.value;
                if (isSessionKind(kind) && kind !== config.kind) onChange(configForKind(config, kind as SessionKind));
              }}
            >
              {sessionKinds.map((k) => (
                <option key={k} value={k}>
                  {t(kindLabelKey(k))}
                </option>
              ))}
            </select>
          </div>
          {fields(mainFields[config.kind])}
          <button
            type="button"
            className={stoppable ? 'wide' : 'wide primary'}
            disabled={state === 'disconnecting'}
            onClick={stoppable ? props.onDisconnect : props.onConnect}
          >
            {t(buttonText[state] ?? 'connect')}
          </button>
        </div>
      </section>
      {second && (
        <section className="card">
          <h3>{second.fixedHeading ? second.heading : t(second.heading)}</h3>
          <div className="stack">{fields(second.fields)}</div>
        </section>
      )}
    </div>
  );
});
