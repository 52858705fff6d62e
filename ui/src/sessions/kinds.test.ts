import { describe, expect, it } from 'vitest';
import type { SessionConfig, SessionKind, SessionState } from '../bridge/types';
import {
  configForKind,
  defaultConfig,
  defaultTabName,
  isLiveState,
  isRawKind,
  isSessionKind,
  newTabId,
  portBaseName,
  sessionKinds,
  tabLabel,
} from './kinds';
import type { Translate } from '../i18n/languages';

const english: Record<string, string> = { 'kind.serial': 'Serial', 'kind.tcp_client': 'TCP client' };
const chinese: Record<string, string> = { 'kind.serial': '串口', 'kind.tcp_client': 'TCP 客户端' };
const translator =
  (catalog: Record<string, string>): Translate =>
  (key) =>
    catalog[key] ?? key;

describe('defaultConfig', () => {
  // The JSON text is what the backend reads, so the key order is part of the check.
  it.each<[SessionKind, string]>([
    ['tcp_client', '{"kind":"tcp_client","host":"127.0.0.1","port":9000}'],
    ['tcp_server', '{"kind":"tcp_server","bind_host":"127.0.0.1","port":9000}'],
    ['udp', '{"kind":"udp","bind_host":"0.0.0.0","bind_port":9000,"remote_host":"127.0.0.1","remote_port":9001}'],
    [
      'serial',
      '{"kind":"serial","port":"","baud_rate":9600,"data_bits":8,"parity":"none","stop_bits":1,"flow_control":"none"}',
    ],
    [
      'mqtt',
      '{"kind":"mqtt","host":"127.0.0.1","port":1883,"client_id":"","username":"","password":"","clean_session":true}',
    ],
    ['modbus_tcp', '{"kind":"modbus_tcp","host":"127.0.0.1","port":502,"unit_id":1,"timeout_ms":1000}'],
    [
      'modbus_rtu',
      '{"kind":"modbus_rtu","port":"","baud_rate":9600,"data_bits":8,"parity":"none","stop_bits":1,"flow_control":"none","slave_id":1,"timeout_ms":1000,"inter_frame_ms":10}',
    ],
  ])('%s', (kind, json) => {
    expect(JSON.stringify(defaultConfig(kind))).toBe(json);
  });

  it('covers every kind in menu order and never hands out a shared object', () => {
    expect(sessionKinds).toEqual(['tcp_client', 'tcp_server', 'udp', 'serial', 'mqtt', 'modbus_tcp', 'modbus_rtu']);
    const first = defaultConfig('tcp_client') as { port: number };
    first.port = 1;
    expect(defaultConfig('tcp_client')).toMatchObject({ port: 9000 });
  });
});

describe('configForKind', () => {
  it('drops the old settings on a change and keeps them for the same kind', () => {
    const edited: SessionConfig = { kind: 'tcp_client', host: '10.0.0.2', port: 9100 };
    const udp = configForKind(edited, 'udp');
    expect(udp).toEqual(defaultConfig('udp'));
    expect(configForKind(udp, 'tcp_client')).toEqual({ kind: 'tcp_client', host: '127.0.0.1', port: 9000 });
    expect(configForKind(edited, 'tcp_client')).toBe(edited);
  });
});

describe('predicates', () => {
  it.each<[SessionKind, boolean]>([
    ['tcp_client', true],
    ['tcp_server', true],
    ['udp', true],
    ['serial', true],
    ['mqtt', false],
    ['modbus_tcp', false],
    ['modbus_rtu', false],
  ])('isRawKind(%s) is %s', (kind, raw) => {
    expect(isRawKind(kind)).toBe(raw);
  });

  it.each<[SessionState, boolean]>([
    ['disconnected', false],
    ['connecting', true],
    ['connected', true],
    ['disconnecting', true],
    ['error', false],
  ])('isLiveState(%s) is %s', (state, live) => {
    expect(isLiveState(state)).toBe(live);
  });

  it.each<[unknown, boolean]>([
    ['mqtt', true],
    ['MQTT', false],
    ['constructor', false],
    ['__proto__', false],
    [undefined, false],
  ])('isSessionKind(%j) is %s', (value, known) => {
    expect(isSessionKind(value)).toBe(known);
  });
});

describe('portBaseName', () => {
  it.each<[string, string]>([
    ['/dev/ttyUSB0', 'ttyUSB0'],
    ['COM3', 'COM3'],
    ['\\\\.\\COM12', 'COM12'],
    ['/dev/serial/by-id/usb-FTDI\\x', 'x'],
    ['/dev/', '/dev/'],
    ['', ''],
  ])('%j gives %j', (path, base) => {
    expect(portBaseName(path)).toBe(base);
  });
});

describe('tabLabel', () => {
  const serial = (port: string): SessionConfig => ({ ...(defaultConfig('serial') as object), port }) as SessionConfig;
  const rtu = (port: string): SessionConfig => ({ ...(defaultConfig('modbus_rtu') as object), port }) as SessionConfig;
  it.each<[string, SessionConfig, string, string]>([
    ['tcp client', { kind: 'tcp_client', host: 'x', port: 9100 }, 'TCP-C :9100', 'TCP-C :9100'],
    ['tcp server', { kind: 'tcp_server', bind_host: 'x', port: 10000 }, 'TCP-S :10000', 'TCP-S :10000'],
    ['udp shows the bind port', defaultConfig('udp'), 'UDP :9000', 'UDP :9000'],
    ['serial without a port', serial(''), 'Serial', '串口'],
    ['serial on a device', serial('/dev/ttyUSB0'), 'ttyUSB0', 'ttyUSB0'],
    ['mqtt', defaultConfig('mqtt'), 'MQTT 127.0.0.1', 'MQTT 127.0.0.1'],
    ['mqtt without a host', { ...(defaultConfig('mqtt') as object), host: '' } as SessionConfig, 'MQTT', 'MQTT'],
    ['modbus tcp', defaultConfig('modbus_tcp'), 'MB-TCP :502', 'MB-TCP :502'],
    ['modbus rtu without a port is the same in every language', rtu(''), 'Modbus RTU', 'Modbus RTU'],
    ['modbus rtu on a device', rtu('/dev/ttyS1'), 'RTU ttyS1', 'RTU ttyS1'],
  ])('%s', (_name, config, inEnglish, inChinese) => {
    expect(tabLabel(config, translator(english))).toBe(inEnglish);
    expect(tabLabel(config, translator(chinese))).toBe(inChinese);
  });
});

describe('newTabId', () => {
  it.each<[number, number, string]>([
    [0, 0, 's00'],
    [1_700_000_000_000, 0.999, 'sloyw3v28rr'],
    [35, 0.035, 'szz'],
  ])('time %d and random %d give %s', (now, random, id) => {
    expect(newTabId(new Set(), () => now, () => random)).toBe(id);
  });

  it('draws again when an open tab holds the id', () => {
    const draws = [0.5, 0.5, 0.25];
    const id = newTabId(new Set(['s1e', 's1edw']), () => 50, () => draws.shift()!);
    // 0.5 gives "dw" twice (taken), then 0.25 gives "6y".
    expect(id).toBe('s1e6y');
    expect(draws).toEqual([]);
  });

  it('matches the id format for the real clock and random source', () => {
    expect(newTabId()).toMatch(/^s[0-9a-z]+$/);
  });
});

describe('defaultTabName', () => {
  it.each<[string, string | null | undefined, number, string, string]>([
    ['no name', undefined, 1, 'TCP client 1', 'TCP 客户端 1'],
    ['a blank name', '   ', 2, 'TCP client 2', 'TCP 客户端 2'],
    ['a given name is trimmed', '  bench rig ', 3, 'bench rig', 'bench rig'],
    ['null', null, 4, 'TCP client 4', 'TCP 客户端 4'],
  ])('%s', (_name, given, number, inEnglish, inChinese) => {
    expect(defaultTabName('tcp_client', number, translator(english), given)).toBe(inEnglish);
    expect(defaultTabName('tcp_client', number, translator(chinese), given)).toBe(inChinese);
  });
});
