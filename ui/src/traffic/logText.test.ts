import { describe, expect, it } from 'vitest';
import type { FrameEvent } from '../bridge/types';
import { lookup } from '../i18n/languages';
import { logText, rowText, type LogColumns } from './logText';

const t = (key: string, args?: Readonly<Record<string, unknown>>) => lookup('en', key, args);
const utf8 = (s: string) => Array.from(new TextEncoder().encode(s));

type Frame = Pick<FrameEvent, 'ts' | 'direction' | 'bytes' | 'text' | 'peer'>;
const frame = ({ bytes = [0x4f, 0x4b], ...over }: Partial<Omit<Frame, 'bytes'>> & { bytes?: number[] }): Frame => ({
  ts: '10:00:00.001',
  direction: 'rx',
  bytes: Uint8Array.from(bytes),
  text: null,
  peer: '127.0.0.1:5000',
  ...over,
});
const all: LogColumns = { mode: 'both', showTime: true, showPeer: true };

describe('rowText', () => {
  it.each<[string, Frame, LogColumns, string]>([
    ['every column', frame({}), all, '10:00:00.001\nRX\n4f 4b    OK\n127.0.0.1:5000\n'],
    ['without the time column', frame({}), { ...all, showTime: false }, 'RX\n4f 4b    OK\n127.0.0.1:5000\n'],
    ['without the peer column', frame({}), { ...all, showPeer: false }, '10:00:00.001\nRX\n4f 4b    OK\n'],
    ['in HEX', frame({ direction: 'tx' }), { ...all, mode: 'hex' }, '10:00:00.001\nTX\n4f 4b\n127.0.0.1:5000\n'],
    ['in ASCII', frame({}), { ...all, mode: 'ascii' }, '10:00:00.001\nRX\nOK\n127.0.0.1:5000\n'],
    // An empty cell gives no line, as an empty drawn cell gives none.
    ['without a peer', frame({ peer: null }), all, '10:00:00.001\nRX\n4f 4b    OK\n'],
    ['without a body', frame({ direction: 'info', bytes: [], text: null, peer: null }), all, '10:00:00.001\nInfo\n'],
    [
      'an info text, translated',
      frame({ direction: 'error', bytes: [], text: '会话未连接', peer: null }),
      all,
      '10:00:00.001\nError\nSession is not connected\n',
    ],
    [
      'a send to all clients, its peer translated as drawn',
      frame({ direction: 'tx', bytes: [], text: '全部客户端', peer: '全部客户端' }),
      { ...all, mode: 'ascii' },
      '10:00:00.001\nTX\nAll clients\nAll clients\n',
    ],
    [
      'a JSON body under its heading',
      frame({ bytes: utf8('{"a":[1,2]}'), text: 'plant/温度 · QoS 0', peer: null }),
      { ...all, showTime: false },
      'RX\nplant/温度 · QoS 0\n{\n  "a": [\n    1,\n    2\n  ]\n}\n',
    ],
  ])('%s', (_name, f, columns, expected) => {
    expect(rowText(f, columns, t)).toBe(expected);
  });
});

describe('logText', () => {
  it('is every row in order, each ended by its line break; nothing for no rows', () => {
    const rows = [frame({ bytes: [1] }), frame({ direction: 'tx', bytes: [2], peer: null })];
    expect(logText(rows, { ...all, mode: 'hex' }, t)).toBe('10:00:00.001\nRX\n01\n127.0.0.1:5000\n10:00:00.001\nTX\n02\n');
    expect(logText([], all, t)).toBe('');
  });
});
