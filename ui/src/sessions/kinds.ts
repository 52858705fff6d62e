// The seven session kinds as the page knows them: menu order, defaults, tab labels and ids.
import type { SessionConfig, SessionKind, SessionState } from '../bridge/types';
import type { Translate } from '../i18n/languages';

export const sessionKinds: readonly SessionKind[] = [
  'tcp_client',
  'tcp_server',
  'udp',
  'serial',
  'mqtt',
  'modbus_tcp',
  'modbus_rtu',
];

const kindSet: ReadonlySet<string> = new Set(sessionKinds);

export function isSessionKind(value: unknown): value is SessionKind {
  return typeof value === 'string' && kindSet.has(value);
}

export function kindLabelKey(kind: SessionKind): string {
  return `kind.${kind}`;
}

// A fresh object every call: a tab's config is its own and is replaced, never shared.
export function defaultConfig(kind: SessionKind): SessionConfig {
  switch (kind) {
    case 'tcp_client':
      return { kind, host: '127.0.0.1', port: 9000 };
    case 'tcp_server':
      return { kind, bind_host: '127.0.0.1', port: 9000 };
    case 'udp':
      return { kind, bind_host: '0.0.0.0', bind_port: 9000, remote_host: '127.0.0.1', remote_port: 9001 };
    case 'serial':
      return { kind, port: '', baud_rate: 9600, data_bits: 8, parity: 'none', stop_bits: 1, flow_control: 'none' };
    case 'mqtt':
      return { kind, host: '127.0.0.1', port: 1883, client_id: '', username: '', password: '', clean_session: true };
    case 'modbus_tcp':
      return { kind, host: '127.0.0.1', port: 502, unit_id: 1, timeout_ms: 1000 };
    case 'modbus_rtu':
      return {
        kind,
        port: '',
        baud_rate: 9600,
        data_bits: 8,
        parity: 'none',
        stop_bits: 1,
        flow_control: 'none',
        slave_id: 1,
        timeout_ms: 1000,
        inter_frame_ms: 10,
      };
  }
}

// A change of kind drops every setting of the old kind; choosing the current kind keeps them.
export function configForKind(config: SessionConfig, kind: SessionKind): SessionConfig {
  return config.kind === kind ? config : defaultConfig(kind);
}

const rawKinds: ReadonlySet<SessionKind> = new Set(['tcp_client', 'tcp_server', 'udp', 'serial']);
const liveStates: ReadonlySet<SessionState> = new Set(['connecting', 'connected', 'disconnecting']);

export function isRawKind(kind: SessionKind): boolean {
  return rawKinds.has(kind);
}

export function isModbusKind(kind: SessionKind): boolean {
  return kind === 'modbus_tcp' || kind === 'modbus_rtu';
}

// The shared list a tab of this kind needs for its pickers, asked for when it comes to show.
export function listFor(kind: SessionKind | null): 'serialPorts' | 'localIps' | null {
  if (kind === 'serial' || kind === 'modbus_rtu') return 'serialPorts';
  if (kind === 'tcp_client' || kind === 'tcp_server' || kind === 'udp') return 'localIps';
  return null;
}

// A live tab has a running session: closing it must close the session too.
export function isLiveState(state: SessionState): boolean {
  return liveStates.has(state);
}

// The last piece of a device path; a path ending in a separator is shown whole.
export function portBaseName(path: string): string {
  const last = path.split(/[/\\]/).pop() ?? '';
  return last === '' ? path : last;
}

// Built from the current configuration so that the tab follows every edit.
export function tabLabel(config: SessionConfig, t: Translate): string {
  switch (config.kind) {
    case 'tcp_client':
      return `TCP-C :${config.port}`;
    case 'tcp_server':
      return `TCP-S :${config.port}`;
    case 'udp':
      return `UDP :${config.bind_port}`;
    case 'serial':
      return config.port === '' ? t(kindLabelKey('serial')) : portBaseName(config.port);
    case 'mqtt':
      return config.host === '' ? 'MQTT' : `MQTT ${config.host}`;
    case 'modbus_tcp':
      return `MB-TCP :${config.port}`;
    case 'modbus_rtu':
      return config.port === '' ? 'Modbus RTU' : `RTU ${portBaseName(config.port)}`;
  }
}

// "s", the time in base 36, a random 0..999 in base 36. An id that an open tab already holds
// (two tabs made in one millisecond drawing the same number) is drawn again.
export function newTabId(
  taken: ReadonlySet<string> = new Set(),
  now: () => number = Date.now,
  random: () => number = Math.random,
): string {
  for (;;) {
    const id = `s${now().toString(36)}${Math.floor(random() * 1000).toString(36)}`;
    if (!taken.has(id)) return id;
  }
}

// A given name when it is not blank; else the kind's label and the tab's number, in the
// language of the moment (the name never follows a later change of language or kind).
export function defaultTabName(
  kind: SessionKind,
  number: number,
  t: Translate,
  given?: string | null,
): string {
  const trimmed = (given ?? '').trim();
  return trimmed !== '' ? trimmed : `${t(kindLabelKey(kind))} ${number}`;
}
