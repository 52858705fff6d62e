import { cleanup, fireEvent, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { SessionConfig, SessionState } from '../bridge/types';
import { renderPage } from '../frames/testing';
import { defaultConfig, sessionKinds } from '../sessions/kinds';
import { ConnectionCard } from './ConnectionCard';

afterEach(cleanup);

// The card keeps nothing itself: the harness stores each handed-over config, as the root does.
function Harness(props: { initial: SessionConfig; state: SessionState; record: (c: SessionConfig) => void; handlers: Record<string, () => void> }) {
  const [config, setConfig] = useState(props.initial);
  return (
    <ConnectionCard
      config={config}
      state={props.state}
      ports={[{ name: '/dev/ttyUSB0', kind: 'USB' }]}
      localIps={[{ address: '192.168.1.5', name: 'eth0' }, { address: '127.0.0.1', name: 'lo' }]}
      onChange={(c) => {
        props.record(c);
        setConfig(c);
      }}
      onConnect={props.handlers.onConnect!}
      onDisconnect={props.handlers.onDisconnect!}
      onRefreshPorts={props.handlers.onRefreshPorts!}
      onRefreshLocalIps={props.handlers.onRefreshLocalIps!}
    />
  );
}

function setup(config: SessionConfig, state: SessionState = 'disconnected') {
  const changes: SessionConfig[] = [];
  const handlers = { onConnect: vi.fn(), onDisconnect: vi.fn(), onRefreshPorts: vi.fn(), onRefreshLocalIps: vi.fn() };
  renderPage(<Harness initial={config} state={state} record={(c) => changes.push(c)} handlers={handlers} />);
  return { changes, handlers, last: () => changes[changes.length - 1] };
}

const labels = () => Array.from(document.querySelectorAll('.field > label, label.check')).map((l) => l.textContent);

describe('ConnectionCard fields', () => {
  it.each<[SessionConfig['kind'], string[], string | null]>([
    ['tcp_client', ['Protocol', 'Host', 'Port'], null],
    ['tcp_server', ['Protocol', 'Listen address', 'Port'], null],
    ['udp', ['Protocol', 'Local address', 'Local port', 'Remote address', 'Remote port'], 'Remote'],
    ['serial', ['Protocol', 'Port', 'Baud rate', 'Data bits', 'Stop bits', 'Parity', 'Flow control'], null],
    ['mqtt', ['Protocol', 'Host', 'Port', 'Client ID', 'Username', 'Password', 'Clean session on connect'], null],
    ['modbus_tcp', ['Protocol', 'Host', 'Port', 'Unit ID', 'Timeout ms'], 'Modbus'],
    ['modbus_rtu', ['Protocol', 'Port', 'Baud rate', 'Data bits', 'Stop bits', 'Parity', 'Flow control', 'Slave ID', 'Timeout ms', 'Inter-frame ms'], 'Modbus'],
  ])('%s', (kind, expected, second) => {
    setup(defaultConfig(kind));
    expect(labels()).toEqual(expected);
    const headings = Array.from(document.querySelectorAll('.card > h3')).map((h) => h.textContent);
    expect(headings.slice(1)).toEqual(second ? [second] : []);
  });

  it('masks the password and checks clean session for a new MQTT tab', () => {
    setup(defaultConfig('mqtt'));
    expect(screen.getByLabelText('Password')).toHaveProperty('type', 'password');
    expect(screen.getByRole('checkbox')).toHaveProperty('checked', true);
  });

  it('lists listening addresses after the fixed ones, each once', () => {
    setup(defaultConfig('tcp_server'));
    const pick = screen.getByLabelText('Choose Listen address');
    expect(within(pick).getAllByRole('option').map((o) => o.textContent)).toEqual([
      'Local', '0.0.0.0 All interfaces', '127.0.0.1 Loopback', '192.168.1.5 eth0',
    ]);
  });
});

describe('NumberField clamping', () => {
  it.each<[SessionConfig['kind'], string, string, string, number]>([
    ['udp', 'Local port', 'bind_port', '', 0],
    ['udp', 'Remote port', 'remote_port', '', 1],
    ['tcp_client', 'Port', 'port', '9000.9', 9000],
    ['tcp_client', 'Port', 'port', '-5', 1],
    ['tcp_client', 'Port', 'port', '70000', 65535],
    ['serial', 'Baud rate', 'baud_rate', '5000000', 4000000],
    ['serial', 'Data bits', 'data_bits', '9', 8],
    ['modbus_rtu', 'Inter-frame ms', 'inter_frame_ms', '', 0],
    ['modbus_tcp', 'Unit ID', 'unit_id', '', 0],
    ['modbus_tcp', 'Timeout ms', 'timeout_ms', '', 100],
  ])('%s %s typed %j', (kind, label, key, typed, stored) => {
    const { last } = setup(defaultConfig(kind));
    fireEvent.change(screen.getByLabelText(label), { target: { value: typed } });
    expect(last()).toEqual({ ...defaultConfig(kind), [key]: stored });
  });

  it('shows what is typed while focused and the clamped value afterwards', () => {
    const { last } = setup(defaultConfig('modbus_tcp'));
    const field = screen.getByLabelText('Timeout ms') as HTMLInputElement;
    fireEvent.focus(field);
    fireEvent.change(field, { target: { value: '5' } });
    expect(field.value).toBe('5');
    expect((last() as { timeout_ms: number }).timeout_ms).toBe(100);
    fireEvent.change(field, { target: { value: '500' } });
    expect((last() as { timeout_ms: number }).timeout_ms).toBe(500);
    fireEvent.change(field, { target: { value: '99999' } });
    fireEvent.blur(field);
    expect(field.value).toBe('60000');
  });

  it('shows a loaded value outside the range as it stands', () => {
    setup({ ...defaultConfig('tcp_client'), port: 0 } as SessionConfig);
    expect((screen.getByLabelText('Port') as HTMLInputElement).value).toBe('0');
  });
});

describe('ConnectionCard edits and locking', () => {
  it('changes one key and keeps untrimmed text', () => {
    const { last } = setup(defaultConfig('tcp_client'));
    fireEvent.change(screen.getByLabelText('Host'), { target: { value: ' 10.0.0.1 ' } });
    expect(last()).toEqual({ kind: 'tcp_client', host: ' 10.0.0.1 ', port: 9000 });
    fireEvent.change(screen.getByLabelText('Choose Host'), { target: { value: '192.168.1.5' } });
    expect(last()).toEqual({ kind: 'tcp_client', host: '192.168.1.5', port: 9000 });
  });

  it('a kind change gives the defaults; the current kind changes nothing', () => {
    const { changes, last } = setup({ kind: 'tcp_client', host: '10.1.1.1', port: 9100 });
    fireEvent.change(screen.getByLabelText('Protocol'), { target: { value: 'tcp_client' } });
    expect(changes).toHaveLength(0);
    fireEvent.change(screen.getByLabelText('Protocol'), { target: { value: 'tcp_server' } });
    expect(last()).toEqual({ kind: 'tcp_server', bind_host: '127.0.0.1', port: 9000 });
  });

  it('a port that vanished stays listed last; picking none stores an empty port', () => {
    const { last } = setup({ ...defaultConfig('serial'), port: '/dev/ttyACM3' } as SessionConfig);
    const select = screen.getByLabelText('Port');
    expect(within(select).getAllByRole('option').map((o) => o.textContent)).toEqual([
      'Select a port', '/dev/ttyUSB0', '/dev/ttyACM3',
    ]);
    fireEvent.change(select, { target: { value: '' } });
    expect((last() as { port: string }).port).toBe('');
  });

  it.each<[SessionState, string, boolean, boolean, 'onConnect' | 'onDisconnect' | null]>([
    ['disconnected', 'Connect', false, true, 'onConnect'],
    ['error', 'Connect', false, true, 'onConnect'],
    ['connecting', 'Disconnect', true, false, 'onDisconnect'],
    ['connected', 'Disconnect', true, false, 'onDisconnect'],
    ['disconnecting', 'Disconnecting', true, true, null],
  ])('in %s the button reads %s', (state, text, locked, primary, call) => {
    const { handlers } = setup(defaultConfig('udp'), state);
    const controls = Array.from(document.querySelectorAll('input, select, .inline-control button'));
    expect(controls.length).toBeGreaterThan(5);
    for (const c of controls) expect((c as HTMLInputElement).disabled).toBe(locked);
    const button = screen.getByRole('button', { name: text });
    expect(button.classList.contains('primary')).toBe(primary);
    fireEvent.click(button);
    for (const name of ['onConnect', 'onDisconnect'] as const)
      expect(handlers[name]).toHaveBeenCalledTimes(name === call ? 1 : 0);
  });

  // The text fields of each kind, which the table above (a UDP card) does not all reach.
  const textFields: Record<SessionConfig['kind'], string[]> = {
    tcp_client: ['Host'],
    tcp_server: ['Listen address'],
    udp: ['Local address', 'Remote address'],
    serial: [],
    mqtt: ['Host', 'Client ID', 'Username', 'Password'],
    modbus_tcp: ['Host'],
    modbus_rtu: [],
  };
  it.each(sessionKinds.flatMap((kind) => (['disconnected', 'connecting', 'connected', 'disconnecting', 'error'] as const).map((state) => [kind, state] as const)))(
    '%s in %s: every field but the connect button is locked exactly while live',
    (kind, state) => {
      setup(defaultConfig(kind), state);
      const locked = state === 'connecting' || state === 'connected' || state === 'disconnecting';
      const card = document.querySelector('.inspector-form') ?? document.body;
      const connect = card.querySelector('button.wide');
      const controls = Array.from(card.querySelectorAll('input, select, textarea, button')).filter((c) => c !== connect);
      const named = Array.from(document.querySelectorAll('.field > label, label.check')).length;
      expect(controls.length).toBeGreaterThanOrEqual(named);
      for (const label of textFields[kind]) {
        const field = screen.getByLabelText(label) as HTMLInputElement;
        expect(['text', 'password']).toContain(field.type);
        expect(controls).toContain(field);
      }
      for (const c of controls) expect([c.getAttribute('aria-label') ?? c.id, (c as HTMLInputElement).disabled]).toEqual([c.getAttribute('aria-label') ?? c.id, locked]);
    },
  );
});
