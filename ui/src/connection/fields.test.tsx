import { cleanup, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import type { SessionConfig, SessionKind } from '../bridge/types';
import { renderPage } from '../frames/testing';
import { defaultConfig, sessionKinds } from '../sessions/kinds';
import { ConnectionCard } from './ConnectionCard';

afterEach(cleanup);

type ConfigOf<K extends SessionKind> = Extract<SessionConfig, { kind: K }>;

// Each field of a kind by its shown label, the member it stands for, and a value to put in it:
// within the field's range, unlike the default, and unlike every other value of the kind, so a
// field that reads or writes a neighbour's member shows up.
type FieldRow<K extends SessionKind> = {
  [M in Exclude<keyof ConfigOf<K>, 'kind'>]: readonly [label: string, member: M, value: ConfigOf<K>[M]];
}[Exclude<keyof ConfigOf<K>, 'kind'>];

const serialLine = [
  ['Port', 'port', '/dev/ttyS9'],
  ['Baud rate', 'baud_rate', 19200],
  ['Data bits', 'data_bits', 7],
  ['Stop bits', 'stop_bits', 2],
  ['Parity', 'parity', 'even'],
  ['Flow control', 'flow_control', 'hardware'],
] as const;

const rows: { [K in SessionKind]: readonly FieldRow<K>[] } = {
  tcp_client: [
    ['Host', 'host', '10.0.0.7'],
    ['Port', 'port', 9101],
  ],
  tcp_server: [
    ['Listen address', 'bind_host', '10.0.0.8'],
    ['Port', 'port', 9102],
  ],
  udp: [
    ['Local address', 'bind_host', '10.0.0.9'],
    ['Local port', 'bind_port', 9103],
    ['Remote address', 'remote_host', '10.0.0.10'],
    ['Remote port', 'remote_port', 9104],
  ],
  serial: serialLine,
  mqtt: [
    ['Host', 'host', 'broker.lan'],
    ['Port', 'port', 1884],
    ['Client ID', 'client_id', 'bench-1'],
    ['Username', 'username', 'alice'],
    ['Password', 'password', 's3cret'],
    ['Clean session on connect', 'clean_session', false],
  ],
  modbus_tcp: [
    ['Host', 'host', '10.0.0.11'],
    ['Port', 'port', 1502],
    ['Unit ID', 'unit_id', 17],
    ['Timeout ms', 'timeout_ms', 2500],
  ],
  modbus_rtu: [
    ...serialLine,
    ['Slave ID', 'slave_id', 18],
    ['Timeout ms', 'timeout_ms', 2600],
    ['Inter-frame ms', 'inter_frame_ms', 25],
  ],
};

const rowsOf = (kind: SessionKind): readonly (readonly [string, string, string | number | boolean])[] => rows[kind];

// The card keeps nothing itself: the harness stores each handed-over config, as the root does.
function Harness(props: { initial: SessionConfig; record: (c: SessionConfig) => void }) {
  const [config, setConfig] = useState(props.initial);
  return (
    <ConnectionCard
      config={config}
      state="disconnected"
      ports={[{ name: '/dev/ttyUSB0', kind: 'USB' }, { name: '/dev/ttyS9', kind: 'UART' }]}
      localIps={[{ address: '192.168.1.5', name: 'eth0' }]}
      onChange={(c) => {
        props.record(c);
        setConfig(c);
      }}
      onConnect={() => {}}
      onDisconnect={() => {}}
      onRefreshPorts={() => {}}
      onRefreshLocalIps={() => {}}
    />
  );
}

function setup(config: SessionConfig) {
  const changes: SessionConfig[] = [];
  renderPage(<Harness initial={config} record={(c) => changes.push(c)} />);
  return { changes, last: () => changes.at(-1) };
}

const control = (label: string) => screen.getByLabelText(label) as HTMLInputElement | HTMLSelectElement;

function shown(el: HTMLInputElement | HTMLSelectElement): string | number | boolean {
  if (el instanceof HTMLInputElement && el.type === 'checkbox') return el.checked;
  if (el instanceof HTMLInputElement && el.type === 'number') return Number(el.value);
  return el.value;
}

async function enter(el: HTMLInputElement | HTMLSelectElement, value: string | number | boolean) {
  const user = userEvent.setup();
  if (el instanceof HTMLSelectElement) return user.selectOptions(el, String(value));
  if (el.type === 'checkbox') return user.click(el);
  await user.clear(el);
  await user.type(el, String(value));
  await user.tab();
}

describe('connection fields', () => {
  // Every member of every kind's configuration has a row: a member added to a kind needs one.
  it.each(sessionKinds)('%s: the rows name every member of the configuration', (kind) => {
    const members = Object.keys(defaultConfig(kind)).filter((m) => m !== 'kind');
    expect(rowsOf(kind).map(([, member]) => member).sort()).toEqual(members.sort());
  });

  it.each(sessionKinds)('%s: each field shows its own member', (kind) => {
    const filled = { ...defaultConfig(kind), ...Object.fromEntries(rowsOf(kind).map(([, m, v]) => [m, v])) };
    setup(filled as SessionConfig);
    for (const [label, , value] of rowsOf(kind)) expect([label, shown(control(label))]).toEqual([label, value]);
  });

  it.each(sessionKinds.flatMap((kind) => rowsOf(kind).map(([label, member, value]) => [kind, label, member, value] as const)))(
    '%s: %s edits %s',
    async (kind, label, member, value) => {
      const { last } = setup(defaultConfig(kind));
      await enter(control(label), value);
      expect(last()).toEqual({ ...defaultConfig(kind), [member]: value });
      expect(shown(control(label))).toEqual(value);
    },
  );

  // An address picked from the list lands where a typed one does.
  it.each<[SessionKind, string, string]>([
    ['tcp_client', 'Host', 'host'],
    ['tcp_server', 'Listen address', 'bind_host'],
    ['udp', 'Local address', 'bind_host'],
    ['udp', 'Remote address', 'remote_host'],
  ])('%s: picking for %s edits %s', async (kind, label, member) => {
    const { last } = setup(defaultConfig(kind));
    await userEvent.setup().selectOptions(screen.getByLabelText(`Choose ${label}`), '192.168.1.5');
    expect(last()).toEqual({ ...defaultConfig(kind), [member]: '192.168.1.5' });
    expect(shown(control(label))).toBe('192.168.1.5');
  });
});
