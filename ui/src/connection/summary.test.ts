import { describe, expect, it } from 'vitest';
import type { SessionConfig } from '../bridge/types';
import { connectionSummary } from './summary';
import { clampNumber } from './fields';

const t = (key: string, values?: Readonly<Record<string, unknown>>) =>
  values ? `${key}(${Object.values(values).join(',')})` : key;

const serialLine = { baud_rate: 9600, data_bits: 8, parity: 'none', stop_bits: 1, flow_control: 'none' } as const;

describe('connectionSummary', () => {
  it.each<[SessionConfig, string]>([
    [{ kind: 'tcp_client', host: ' 10.0.0.5 ', port: 502 }, ' 10.0.0.5 :502'],
    [{ kind: 'tcp_server', bind_host: '0.0.0.0', port: 9000 }, '0.0.0.0:9000'],
    [{ kind: 'udp', bind_host: '0.0.0.0', bind_port: 0, remote_host: '127.0.0.1', remote_port: 9001 }, '0.0.0.0:0 → 127.0.0.1:9001'],
    [{ kind: 'serial', port: '', ...serialLine }, 'notSelected 9600'],
    [{ kind: 'serial', port: '/dev/ttyUSB0', ...serialLine, baud_rate: 115200 }, '/dev/ttyUSB0 115200'],
    [{ kind: 'mqtt', host: '', port: 1883, client_id: '', username: '', password: 'x', clean_session: true }, ':1883'],
    [{ kind: 'modbus_tcp', host: '127.0.0.1', port: 502, unit_id: 7, timeout_ms: 1000 }, '127.0.0.1:502  unitSummary(7)'],
    [{ kind: 'modbus_rtu', port: '', ...serialLine, slave_id: 1, timeout_ms: 1000, inter_frame_ms: 10 }, 'notSelected  slaveSummary(1)'],
  ])('%j', (config, expected) => {
    expect(connectionSummary(config, t)).toBe(expected);
  });
});

describe('clampNumber', () => {
  it.each<[string, number | undefined, number | undefined, number]>([
    ['', 0, 65535, 0],
    ['', 1, 65535, 1],
    ['', 100, 60000, 100],
    ['5', 100, 60000, 100],
    ['9000.9', 1, 65535, 9000],
    ['-3.5', undefined, undefined, -3],
    ['-1', 1, 65535, 1],
    ['-0.5', 0, 255, 0],
    ['70000', 1, 65535, 65535],
    ['5000000', 1, 4000000, 4000000],
    ['1e400', 1, 65535, 1],
    ['1e3', 1, 65535, 1000],
  ])('%j in [%s, %s]', (text, min, max, expected) => {
    expect(Object.is(clampNumber(text, min, max), expected)).toBe(true);
  });
});
