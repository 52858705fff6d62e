// The JSON shapes that cross the bridge, as the backend reads and writes them.

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

export type Parity = 'none' | 'odd' | 'even';
export type FlowControl = 'none' | 'software' | 'hardware';

// The line settings that serial and Modbus RTU sessions share.
interface SerialLine {
  port: string;
  baud_rate: number;
  data_bits: number;
  parity: Parity;
  stop_bits: number;
  flow_control: FlowControl;
}

export type SessionConfig =
  | { kind: 'tcp_client'; host: string; port: number }
  | { kind: 'tcp_server'; bind_host: string; port: number }
  | { kind: 'udp'; bind_host: string; bind_port: number; remote_host: string; remote_port: number }
  | ({ kind: 'serial' } & SerialLine)
  | {
      kind: 'mqtt';
      host: string;
      port: number;
      client_id: string;
      username: string;
      password: string;
      clean_session: boolean;
    }
  | { kind: 'modbus_tcp'; host: string; port: number; unit_id: number; timeout_ms: number }
  | ({ kind: 'modbus_rtu'; slave_id: number; timeout_ms: number; inter_frame_ms: number } & SerialLine);

export type SessionKind = SessionConfig['kind'];

export type PayloadMode = 'hex' | 'ascii';

export interface OpenRequest {
  id: string;
  config: SessionConfig;
}

export interface SessionIdRequest {
  session_id: string;
}

export interface SendRequest {
  session_id: string;
  mode: PayloadMode;
  payload: string;
  append_crc16: boolean;
  target?: string | null;
}

export interface MqttSubscribeRequest {
  session_id: string;
  topic: string;
  qos: number;
}

export interface MqttPublishRequest {
  session_id: string;
  topic: string;
  qos: number;
  retain: boolean;
  mode: PayloadMode;
  payload: string;
}

export interface ModbusReadRequest {
  session_id: string;
  slave: number;
  function: number;
  address: number;
  quantity: number;
  log: boolean;
  write_address: number;
  write_registers: number[];
}

export interface ModbusWriteRequest {
  session_id: string;
  slave: number;
  function: number;
  address: number;
  coils: boolean[];
  registers: number[];
}

export interface ProfileSaveRequest {
  id: string | null;
  name: string;
  config: SessionConfig;
  modbus: JsonValue;
}

export interface ProfileIdRequest {
  id: string;
}

export interface Profile {
  id: string;
  name: string;
  config: SessionConfig;
  modbus?: JsonValue;
}

export type FrameDirection = 'tx' | 'rx' | 'info' | 'error';

// A frame event as the backend writes it: the bytes as a JSON array of numbers.
export interface FrameEventJson {
  session_id: string;
  ts: string;
  direction: FrameDirection;
  bytes: number[];
  text: string | null;
  peer: string | null;
}

// A frame as the page keeps it. An array of numbers takes 8 bytes or more for each byte, and a
// tab holds thousands of frames of kilobytes: the bytes are copied into a typed array once, as
// the event comes in (sessions/events.ts), and never changed after.
export interface FrameEvent extends Omit<FrameEventJson, 'bytes'> {
  bytes: Uint8Array;
}

export type SessionState = 'disconnected' | 'connecting' | 'connected' | 'disconnecting' | 'error';

export interface ClientInfo {
  id: string;
  peer: string;
}

export interface StateEvent {
  session_id: string;
  state: SessionState;
  message: string | null;
  clients: ClientInfo[];
  listen_addr: string | null;
}

export interface BrokerStatus {
  running: boolean;
  port: number;
  addresses: string[];
}

export interface ModbusReadResult {
  function: number;
  address: number;
  bits: boolean[] | null;
  registers: number[] | null;
}

export interface SerialPortEntry {
  name: string;
  kind: string;
}

export interface LocalAddress {
  address: string;
  name: string;
}
