// The fields of each session kind, in the order the connection card shows them: one table per
// kind for the main card and one for the second card of UDP and Modbus.
import type { SessionConfig, SessionKind } from '../bridge/types';

export type FieldControl =
  | 'host' // address field with the local addresses to pick from
  | 'listenHost' // the same, offering "all interfaces" as well
  | 'serialPort'
  | 'number'
  | 'text'
  | 'password'
  | 'choice'
  | 'check';

export interface FieldDescriptor {
  key: string; // the SessionConfig member it edits
  label: string; // catalog key
  control: FieldControl;
  min?: number;
  max?: number;
  options?: readonly { value: string; label: string }[]; // label: catalog key
}

export interface CardDescriptor {
  heading: string; // catalog key, or a fixed text when `fixedHeading`
  fixedHeading?: boolean;
  fields: readonly FieldDescriptor[];
}

const port: FieldDescriptor = { key: 'port', label: 'port', control: 'number', min: 1, max: 65535 };

const parityOptions = [
  { value: 'none', label: 'none' },
  { value: 'odd', label: 'odd' },
  { value: 'even', label: 'even' },
] as const;

const flowOptions = [
  { value: 'none', label: 'none' },
  { value: 'software', label: 'software' },
  { value: 'hardware', label: 'hardware' },
] as const;

// Data bits and stop bits stand side by side: the card puts these two in one row.
export const splitKeys: readonly string[] = ['data_bits', 'stop_bits'];

const serialLine: readonly FieldDescriptor[] = [
  { key: 'port', label: 'serialPort', control: 'serialPort' },
  { key: 'baud_rate', label: 'baud', control: 'number', min: 1, max: 4000000 },
  { key: 'data_bits', label: 'dataBits', control: 'number', min: 5, max: 8 },
  { key: 'stop_bits', label: 'stopBits', control: 'number', min: 1, max: 2 },
  { key: 'parity', label: 'parity', control: 'choice', options: parityOptions },
  { key: 'flow_control', label: 'flow', control: 'choice', options: flowOptions },
];

const timeout: FieldDescriptor = { key: 'timeout_ms', label: 'timeoutMs', control: 'number', min: 100, max: 60000 };

export const mainFields: Record<SessionKind, readonly FieldDescriptor[]> = {
  tcp_client: [{ key: 'host', label: 'host', control: 'host' }, port],
  tcp_server: [{ key: 'bind_host', label: 'listenAddr', control: 'listenHost' }, port],
  udp: [
    { key: 'bind_host', label: 'localAddr', control: 'listenHost' },
    { key: 'bind_port', label: 'localPort', control: 'number', min: 0, max: 65535 },
  ],
  serial: serialLine,
  mqtt: [
    { key: 'host', label: 'host', control: 'text' },
    port,
    { key: 'client_id', label: 'clientId', control: 'text' },
    { key: 'username', label: 'username', control: 'text' },
    { key: 'password', label: 'password', control: 'password' },
    { key: 'clean_session', label: 'cleanSession', control: 'check' },
  ],
  modbus_tcp: [{ key: 'host', label: 'host', control: 'text' }, port],
  modbus_rtu: serialLine,
};

export const secondCard: Partial<Record<SessionKind, CardDescriptor>> = {
  udp: {
    heading: 'targetSettings',
    fields: [
      { key: 'remote_host', label: 'targetAddr', control: 'host' },
      { key: 'remote_port', label: 'targetPort', control: 'number', min: 1, max: 65535 },
    ],
  },
  modbus_tcp: {
    heading: 'Modbus',
    fixedHeading: true,
    fields: [{ key: 'unit_id', label: 'unitId', control: 'number', min: 0, max: 255 }, timeout],
  },
  modbus_rtu: {
    heading: 'Modbus',
    fixedHeading: true,
    fields: [
      { key: 'slave_id', label: 'slaveId', control: 'number', min: 0, max: 255 },
      timeout,
      { key: 'inter_frame_ms', label: 'frameGap', control: 'number', min: 0, max: 10000 },
    ],
  },
};

export function mainHeading(kind: SessionKind): string {
  return kind === 'serial' || kind === 'modbus_rtu' ? 'serialSettings' : 'netSettings';
}

// The whole number a typed text stands for within the field's range. The number input gives an
// empty text for anything that is not a number, which counts as 0 like an empty field.
export function clampNumber(
  text: string,
  min: number | undefined,
  max: number | undefined,
  whole: (n: number) => number = Math.trunc,
): number {
  let n = text.trim() === '' ? 0 : Number(text);
  if (!Number.isFinite(n)) n = min ?? 0;
  n = whole(n);
  if (min !== undefined) n = Math.max(min, n);
  if (max !== undefined) n = Math.min(max, n);
  return n === 0 ? 0 : n; // no -0
}

// One member replaced, everything else (the kind included) kept.
export function withField(config: SessionConfig, key: string, value: string | number | boolean): SessionConfig {
  return { ...config, [key]: value } as SessionConfig;
}
