import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as bridge from './bridge';
import type { ShellBridge, ShellEvent } from './framework';
import type { SessionConfig } from './types';

const tcp: SessionConfig = { kind: 'tcp_client', host: '127.0.0.1', port: 9000 };

let calls: { cmd: string; args: string }[];
let handlers: Map<string, (e: ShellEvent) => void>;

beforeEach(() => {
  calls = [];
  handlers = new Map();
  const fake: ShellBridge = {
    invoke: (cmd, args) => {
      // The shell sends the argument object as JSON text; compare that text.
      calls.push({ cmd, args: JSON.stringify(args) });
      return Promise.resolve('answer');
    },
    listen: (event, handler) => {
      handlers.set(event, handler);
      return Promise.resolve(() => handlers.delete(event));
    },
    setTitle: () => Promise.resolve(),
  };
  vi.stubGlobal('window', { __TARNWICK__: fake });
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('command wrappers', () => {
  it.each<[string, () => Promise<unknown>, string, string]>([
    ['listSerialPorts', () => bridge.listSerialPorts(), 'list_serial_ports', '{}'],
    ['listLocalIps', () => bridge.listLocalIps(), 'list_local_ips', '{}'],
    [
      'sessionOpen',
      () => bridge.sessionOpen('s1', tcp),
      'session_open',
      '{"request":{"id":"s1","config":{"kind":"tcp_client","host":"127.0.0.1","port":9000}}}',
    ],
    [
      'sessionSend with target',
      () =>
        bridge.sessionSend({ sessionId: 's1', mode: 'hex', payload: '01 02', appendCrc16: true, target: 'c2' }),
      'session_send',
      '{"request":{"session_id":"s1","mode":"hex","payload":"01 02","append_crc16":true,"target":"c2"}}',
    ],
    [
      'sessionSend with an undefined target',
      () =>
        bridge.sessionSend({ sessionId: 's1', mode: 'ascii', payload: 'hi', appendCrc16: false, target: undefined }),
      'session_send',
      '{"request":{"session_id":"s1","mode":"ascii","payload":"hi","append_crc16":false}}',
    ],
    ['sessionClose', () => bridge.sessionClose('s1'), 'session_close', '{"request":{"session_id":"s1"}}'],
    [
      'mqttSubscribe',
      () => bridge.mqttSubscribe('m', 'a/#', 2),
      'mqtt_subscribe',
      '{"request":{"session_id":"m","topic":"a/#","qos":2}}',
    ],
    [
      'mqttUnsubscribe sends qos 0',
      () => bridge.mqttUnsubscribe('m', 'a/#'),
      'mqtt_unsubscribe',
      '{"request":{"session_id":"m","topic":"a/#","qos":0}}',
    ],
    [
      'mqttPublish',
      () => bridge.mqttPublish({ sessionId: 'm', topic: 't', qos: 1, retain: true, mode: 'ascii', payload: '温度' }),
      'mqtt_publish',
      '{"request":{"session_id":"m","topic":"t","qos":1,"retain":true,"mode":"ascii","payload":"温度"}}',
    ],
    [
      'modbusRead without write fields',
      () => bridge.modbusRead({ sessionId: 'b', slave: 1, function: 3, address: 0, quantity: 10, log: true }),
      'modbus_read',
      '{"request":{"session_id":"b","slave":1,"function":3,"address":0,"quantity":10,"log":true,"write_address":0,"write_registers":[]}}',
    ],
    [
      'modbusRead with null write fields',
      () =>
        bridge.modbusRead({
          sessionId: 'b',
          slave: 1,
          function: 3,
          address: 0,
          quantity: 10,
          log: false,
          writeAddress: null,
          writeRegisters: null,
        }),
      'modbus_read',
      '{"request":{"session_id":"b","slave":1,"function":3,"address":0,"quantity":10,"log":false,"write_address":0,"write_registers":[]}}',
    ],
    [
      'modbusRead with write fields',
      () =>
        bridge.modbusRead({
          sessionId: 'b',
          slave: 7,
          function: 23,
          address: 100,
          quantity: 2,
          log: false,
          writeAddress: 200,
          writeRegisters: [1, 65535],
        }),
      'modbus_read',
      '{"request":{"session_id":"b","slave":7,"function":23,"address":100,"quantity":2,"log":false,"write_address":200,"write_registers":[1,65535]}}',
    ],
    [
      'modbusWrite',
      () =>
        bridge.modbusWrite({ sessionId: 'b', slave: 2, function: 15, address: 5, coils: [true, false], registers: [] }),
      'modbus_write',
      '{"request":{"session_id":"b","slave":2,"function":15,"address":5,"coils":[true,false],"registers":[]}}',
    ],
    ['profileList', () => bridge.profileList(), 'profile_list', '{}'],
    [
      'profileSave without a Modbus setup',
      () => bridge.profileSave('  lab ', tcp),
      'profile_save',
      '{"request":{"id":null,"name":"  lab ","config":{"kind":"tcp_client","host":"127.0.0.1","port":9000},"modbus":null}}',
    ],
    [
      'profileSave with a Modbus setup',
      () => bridge.profileSave('rtu', tcp, { version: 1, devices: [] }),
      'profile_save',
      '{"request":{"id":null,"name":"rtu","config":{"kind":"tcp_client","host":"127.0.0.1","port":9000},"modbus":{"version":1,"devices":[]}}}',
    ],
    ['profileDelete', () => bridge.profileDelete('p-1'), 'profile_delete', '{"request":{"id":"p-1"}}'],
    ['mqttBrokerStart', () => bridge.mqttBrokerStart(1883), 'mqtt_broker_start', '{"port":1883}'],
    ['mqttBrokerStop', () => bridge.mqttBrokerStop(), 'mqtt_broker_stop', '{}'],
    ['mqttBrokerStatus', () => bridge.mqttBrokerStatus(), 'mqtt_broker_status', '{}'],
  ])('%s', async (_name, call, cmd, args) => {
    await expect(call()).resolves.toBe('answer');
    expect(calls).toEqual([{ cmd, args }]);
  });

  it('passes a rejection through unchanged', async () => {
    window.__TARNWICK__!.invoke = () => Promise.reject('会话不存在');
    await expect(bridge.sessionClose('x')).rejects.toBe('会话不存在');
  });
});

describe('without the shell', () => {
  it.each<[string, () => Promise<unknown>]>([
    ['a command', () => bridge.mqttBrokerStatus()],
    ['a subscription', () => bridge.listenFrames(() => {})],
  ])('%s fails as a rejected promise, never a throw', async (_name, call) => {
    vi.stubGlobal('window', {});
    let promise: Promise<unknown> | undefined;
    expect(() => (promise = call())).not.toThrow();
    const failure = await promise!.then(
      () => 'resolved',
      (e: unknown) => e,
    );
    expect(bridge.errorText(failure)).toBe('err.failed');
  });
});

describe('event subscriptions', () => {
  type Subscribe = (handler: (payload: unknown) => void) => Promise<() => void>;
  it.each<[string, Subscribe, string]>([
    ['listenFrames', bridge.listenFrames as Subscribe, 'session://frame'],
    ['listenStates', bridge.listenStates as Subscribe, 'session://state'],
  ])('%s hands the payload to the handler and unsubscribes', async (_name, subscribe, event) => {
    const seen: unknown[] = [];
    const unlisten = await subscribe((payload) => seen.push(payload));
    const payload = { session_id: 's1' };
    handlers.get(event)!({ event, payload });
    expect(seen).toEqual([payload]);
    unlisten();
    expect(handlers.has(event)).toBe(false);
  });
});

describe('errorText', () => {
  it.each<[string, unknown, string]>([
    ['a backend text', '会话不存在', '会话不存在'],
    ['the framework argument text', 'invalid args `request` for command `session_close`: x', 'invalid args `request` for command `session_close`: x'],
    ['an empty text', '', ''],
    ['an error with a key', new Error('err.noSession'), 'err.noSession'],
    ['an error with an empty message', new Error(''), 'err.failed'],
    ['a number', 42, 'err.failed'],
    ['nothing', undefined, 'err.failed'],
    ['null', null, 'err.failed'],
    ['a plain object', { message: 'x' }, 'err.failed'],
  ])('%s', (_name, failure, text) => {
    expect(bridge.errorText(failure)).toBe(text);
  });
});
