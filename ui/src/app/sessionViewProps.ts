// What the page root hands the session view: its own module, so that the view need not import
// the root that renders it.
import type { ModbusReadParams, ModbusWriteParams } from '../bridge/bridge';
import type {
  BrokerStatus,
  LocalAddress,
  ModbusReadResult,
  PayloadMode,
  SerialPortEntry,
  SessionConfig,
} from '../bridge/types';
import type { PollSetup } from '../modbus/setup';
import type { SessionTab } from '../sessions/tabs';

export type ModbusReadRequest = Omit<ModbusReadParams, 'sessionId'>;
export type ModbusWriteRequest = Omit<ModbusWriteParams, 'sessionId'>;

export interface SessionViewProps {
  session: SessionTab | null;
  ports: SerialPortEntry[];
  localIps: LocalAddress[];
  broker: BrokerStatus;
  onChangeConfig: (config: SessionConfig) => void;
  onRefreshPorts: () => void;
  onRefreshLocalIps: () => void;
  onConnect: () => void;
  onDisconnect: () => void;
  onTogglePause: () => void;
  onClear: () => void;
  onSend: (payload: string, mode: PayloadMode, appendCrc16: boolean, target?: string) => Promise<unknown>;
  onRead: (sessionId: string, request: ModbusReadRequest) => Promise<ModbusReadResult>;
  onWrite: (sessionId: string, request: ModbusWriteRequest) => Promise<unknown>;
  onChangeModbus: (setup: PollSetup) => void;
  onSubscribe: (topic: string, qos: number) => Promise<void>;
  onUnsubscribe: (topic: string) => Promise<void>;
  onPublish: (topic: string, qos: number, retain: boolean, mode: PayloadMode, payload: string) => Promise<unknown>;
  onStartBroker: (port: number) => Promise<void>;
  onStopBroker: () => Promise<void>;
}
