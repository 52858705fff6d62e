// The page's only road to the backend: one wrapper per command, the two event subscriptions and
// the rule that turns any failure into a text. Nothing here checks values or catches failures.
import { invoke, listen, type Unlisten } from './framework';
import type {
  BrokerStatus,
  FrameEventJson,
  JsonValue,
  LocalAddress,
  ModbusReadResult,
  PayloadMode,
  Profile,
  SerialPortEntry,
  SessionConfig,
  StateEvent,
} from './types';

export function listSerialPorts(): Promise<SerialPortEntry[]> {
  return invoke('list_serial_ports') as Promise<SerialPortEntry[]>;
}

export function listLocalIps(): Promise<LocalAddress[]> {
  return invoke('list_local_ips') as Promise<LocalAddress[]>;
}

export function sessionOpen(id: string, config: SessionConfig): Promise<null> {
  return invoke('session_open', { request: { id, config } }) as Promise<null>;
}

export interface SessionSendParams {
  sessionId: string;
  mode: PayloadMode;
  payload: string;
  appendCrc16: boolean;
  target?: string;
}

export function sessionSend(p: SessionSendParams): Promise<null> {
  return invoke('session_send', {
    request: {
      session_id: p.sessionId,
      mode: p.mode,
      payload: p.payload,
      append_crc16: p.appendCrc16,
      target: p.target,
    },
  }) as Promise<null>;
}

export function sessionClose(sessionId: string): Promise<null> {
  return invoke('session_close', { request: { session_id: sessionId } }) as Promise<null>;
}

export function mqttSubscribe(sessionId: string, topic: string, qos: number): Promise<null> {
  return invoke('mqtt_subscribe', { request: { session_id: sessionId, topic, qos } }) as Promise<null>;
}

// The backend requires "qos" here but does not use it.
export function mqttUnsubscribe(sessionId: string, topic: string): Promise<null> {
  return invoke('mqtt_unsubscribe', {
    request: { session_id: sessionId, topic, qos: 0 },
  }) as Promise<null>;
}

export interface MqttPublishParams {
  sessionId: string;
  topic: string;
  qos: number;
  retain: boolean;
  mode: PayloadMode;
  payload: string;
}

export function mqttPublish(p: MqttPublishParams): Promise<null> {
  return invoke('mqtt_publish', {
    request: {
      session_id: p.sessionId,
      topic: p.topic,
      qos: p.qos,
      retain: p.retain,
      mode: p.mode,
      payload: p.payload,
    },
  }) as Promise<null>;
}

export interface ModbusReadParams {
  sessionId: string;
  slave: number;
  function: number;
  address: number;
  quantity: number;
  log: boolean;
  writeAddress?: number | null;
  writeRegisters?: number[] | null;
}

export function modbusRead(p: ModbusReadParams): Promise<ModbusReadResult> {
  return invoke('modbus_read', {
    request: {
      session_id: p.sessionId,
      slave: p.slave,
      function: p.function,
      address: p.address,
      quantity: p.quantity,
      log: p.log,
      write_address: p.writeAddress ?? 0,
      write_registers: p.writeRegisters ?? [],
    },
  }) as Promise<ModbusReadResult>;
}

export interface ModbusWriteParams {
  sessionId: string;
  slave: number;
  function: number;
  address: number;
  coils: boolean[];
  registers: number[];
}

export function modbusWrite(p: ModbusWriteParams): Promise<null> {
  return invoke('modbus_write', {
    request: {
      session_id: p.sessionId,
      slave: p.slave,
      function: p.function,
      address: p.address,
      coils: p.coils,
      registers: p.registers,
    },
  }) as Promise<null>;
}

export function profileList(): Promise<Profile[]> {
  return invoke('profile_list') as Promise<Profile[]>;
}

// The id is always null, so every save makes a new profile, also under a name already stored.
export function profileSave(
  name: string,
  config: SessionConfig,
  modbus?: JsonValue | null,
): Promise<Profile> {
  return invoke('profile_save', {
    request: { id: null, name, config, modbus: modbus ?? null },
  }) as Promise<Profile>;
}

export function profileDelete(id: string): Promise<null> {
  return invoke('profile_delete', { request: { id } }) as Promise<null>;
}

export function mqttBrokerStart(port: number): Promise<BrokerStatus> {
  return invoke('mqtt_broker_start', { port }) as Promise<BrokerStatus>;
}

export function mqttBrokerStop(): Promise<BrokerStatus> {
  return invoke('mqtt_broker_stop') as Promise<BrokerStatus>;
}

export function mqttBrokerStatus(): Promise<BrokerStatus> {
  return invoke('mqtt_broker_status') as Promise<BrokerStatus>;
}

// The event as it came, to be read by sessions/events.ts: its bytes are not yet the page's own.
export function listenFrames(handler: (frame: FrameEventJson) => void): Promise<Unlisten> {
  return listen('session://frame', (e) => handler(e.payload as FrameEventJson));
}

export function listenStates(handler: (state: StateEvent) => void): Promise<Unlisten> {
  return listen('session://state', (e) => handler(e.payload as StateEvent));
}

export function errorText(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error && failure.message !== '') return failure.message;
  return 'err.failed';
}
