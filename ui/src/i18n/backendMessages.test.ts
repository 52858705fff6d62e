import { describe, expect, it } from 'vitest';
import {
  backendMessages,
  backendTemplates,
  matchBackendMessage,
  translateMessage,
  translatePeer,
} from './backendMessages';
import { formatMessage, lookup } from './languages';
import type { MessageArgs } from './languages';

const zh = (key: string, args?: MessageArgs) => lookup('zh', key, args);
const en = (key: string, args?: MessageArgs) => lookup('en', key, args);

function recorded(text: string): { key: string; args: MessageArgs } | string {
  let seen: { key: string; args: MessageArgs } | undefined;
  const out = matchBackendMessage(text, (key, args) => {
    seen = { key, args };
    return '';
  });
  return seen ?? out;
}

describe('the template table', () => {
  it('keys every template by its position and numbers its placeholders from 0 in order', () => {
    expect(backendTemplates).toHaveLength(123);
    backendMessages.forEach(({ source, key }, i) => {
      expect(source).toBe(backendTemplates[i]);
      expect(key).toBe(`backend.${i}`);
      const numbers = [...source.matchAll(/\{(\d+)\}/g)].map((m) => Number(m[1]));
      expect(numbers).toEqual(numbers.map((_, n) => n));
    });
  });

  it.each(backendMessages.map((m, i) => [m.key, m.source, i] as const))(
    '%s: a filled text matches its own key with the values back, and reads the same in Chinese',
    (key, source, i) => {
      const values: Record<string, string> = {};
      const text = source.replace(/\{(\d+)\}/g, (_, n: string) => {
        values[n] = `v${n}t${i}`;
        return values[n];
      });
      expect(recorded(text)).toEqual({ key, args: values });
      expect(translateMessage(text, zh)).toBe(text);
      expect(translateMessage(text, en)).toBe(formatMessage(lookup('en', key), values));
      expect(translateMessage(text, en)).not.toMatch(/\{\d+\}/);
    },
  );
});

describe('matchBackendMessage', () => {
  it.each<[string, string, MessageArgs]>([
    ['正在连接 127.0.0.1:9000', 'backend.15', { 0: '127.0.0.1:9000' }],
    ['已连接', 'backend.19', {}],
    ['已连接 10.0.0.2:502', 'backend.18', { 0: '10.0.0.2:502' }],
    ['已连接 ', 'backend.18', { 0: '' }],
    ['地址无效 x: y: z', 'backend.59', { 0: 'x', 1: 'y: z' }],
    ['连接失败: first line\nsecond line', 'backend.16', { 0: 'first line\nsecond line' }],
    ['连接失败: ', 'backend.16', { 0: '' }],
    ['发布 a/b QoS 1 retain', 'backend.94', { 0: 'a/b', 1: '1 retain' }],
    ['已打开 /dev/ttyUSB0 9600 8N1', 'backend.35', { 0: '/dev/ttyUSB0 9600 8N1' }],
    ['掩码写 地址 3 AND 0xF0 OR 0x0F', 'backend.106', { 0: '3', 1: '0xF0', 2: '0x0F' }],
    // The backslash of the codec's escapes is a character of the text, not a pattern escape.
    ['\\x 需要两位十六进制', 'backend.53', {}],
    ['无效转义 \\xZZ', 'backend.54', { 0: 'ZZ' }],
    ['不支持的转义 \\q', 'backend.55', { 0: 'q' }],
    ['HEX 中有无法识别的字符: (.*)', 'backend.50', { 0: '(.*)' }],
    // Only the two templates that begin with a placeholder can take a text meant for another row.
    [' 写入失败: ', 'backend.107', { 0: '', 1: '' }],
    ['写多寄存器 写入失败: 从站异常: 2', 'backend.107', { 0: '写多寄存器', 1: '从站异常: 2' }],
    ['Modbus 发送失败', 'backend.108', { 0: 'Modbus' }],
    // The first template in table order wins.
    ['寄存器 发送失败', 'backend.103', { 0: '发送失败' }],
    ['主题 a/b QoS 0', 'backend.118', { 0: 'a/b', 1: '0' }],
    ['主题 a/b QoS 1 retain', 'backend.118', { 0: 'a/b', 1: '1 retain' }],
    // A topic is the peer's own text and may hold anything, the template's words included.
    ['主题 x QoS y QoS 2', 'backend.118', { 0: 'x', 1: 'y QoS 2' }],
    ['全部客户端', 'backend.119', {}],
    ['读 地址 0 数量 1', 'backend.120', { 0: '0', 1: '1' }],
  ])('%j matches %s', (text, key, args) => {
    expect(recorded(text)).toEqual({ key, args });
  });

  it.each([
    '已连接\n',
    ' 已连接',
    '已连接。',
    '已连接\r',
    '会话不存在 ',
    '全部客户端 ',
    '主题 a/b',
    'invalid args `request` for command `session_open`: missing field `id`',
    'Connection refused (os error 111)',
    '',
    'backend.2',
    '\\X 需要两位十六进制',
  ])('%j matches nothing and comes back unchanged', (text) => {
    expect(recorded(text)).toBe(text);
  });
});

describe('translateMessage', () => {
  it.each<[string, string, string]>([
    ['会话不存在', 'Session does not exist', '会话不存在'],
    ['正在连接 127.0.0.1:9000', 'Connecting to 127.0.0.1:9000', '正在连接 127.0.0.1:9000'],
    ['已连接', 'Connected', '已连接'],
    ['已连接 10.0.0.2:502', 'Connected to 10.0.0.2:502', '已连接 10.0.0.2:502'],
    ['发布 a/b QoS 1 retain', 'Publish a/b QoS 1 retain', '发布 a/b QoS 1 retain'],
    ['接收过快，已丢弃 12 帧', 'Receive buffer overflow: dropped 12 frames', '接收过快，已丢弃 12 帧'],
    // Captured texts go in as they are: not translated, not filled again.
    ['连接失败: {1}', 'Connection failed: {1}', '连接失败: {1}'],
    ['会话不存在 发送失败', '会话不存在 send failed', '会话不存在 发送失败'],
    ['连接失败: 连接超时', 'Connection failed: 连接超时', '连接失败: 连接超时'],
    ['主题 a/b QoS 0', 'Topic a/b QoS 0', '主题 a/b QoS 0'],
    ['主题 会话不存在 QoS 1 retain', 'Topic 会话不存在 QoS 1 retain', '主题 会话不存在 QoS 1 retain'],
    ['全部客户端', 'All clients', '全部客户端'],
    // The page's own error keys.
    ['err.failed', 'The operation failed', '操作失败'],
    ['err.noSession', 'No session', '没有会话'],
    ['err.registersEmpty', 'Enter register values', '请填写寄存器值'],
    ['err.registerInvalid:70000', 'Invalid register value: 70000', '寄存器值无效: 70000'],
    ['err.registerInvalid:', 'Invalid register value: ', '寄存器值无效: '],
    ['err.registerInvalid:{value}', 'Invalid register value: {value}', '寄存器值无效: {value}'],
    ['err.registerInvalid:1\n2', 'err.registerInvalid:1\n2', 'err.registerInvalid:1\n2'],
    ['err.registerInvalid', 'err.registerInvalid', 'err.registerInvalid'],
    ['err.unknown', 'err.unknown', 'err.unknown'],
    ['ERR.FAILED', 'ERR.FAILED', 'ERR.FAILED'],
    ['err.failed ', 'err.failed ', 'err.failed '],
    ['err.toString', 'err.toString', 'err.toString'],
  ])('%j shows as %j in English and %j in Chinese', (text, english, chinese) => {
    expect(translateMessage(text, en)).toBe(english);
    expect(translateMessage(text, zh)).toBe(chinese);
  });
});

describe('translatePeer', () => {
  type Frame = Parameters<typeof translatePeer>[0];
  it.each<[string, Frame, string]>([
    ['a send to every client', { direction: 'tx', text: '全部客户端', peer: '全部客户端' }, 'All clients'],
    ['a send to one client', { direction: 'tx', text: 'c1', peer: 'c1' }, 'c1'],
    ['a client address', { direction: 'rx', text: null, peer: '127.0.0.1:50000' }, '127.0.0.1:50000'],
    ['no peer', { direction: 'info', text: '已连接', peer: null }, ''],
    // Topics are the peers' own words, also when they read like one of the backend's texts.
    ['a received topic', { direction: 'rx', text: '主题 全部客户端 QoS 0', peer: '全部客户端' }, '全部客户端'],
    ['a published topic', { direction: 'tx', text: '发布 全部客户端 QoS 0', peer: '全部客户端' }, '全部客户端'],
    ['a topic that reads like a state', { direction: 'rx', text: '主题 已连接 QoS 0', peer: '已连接' }, '已连接'],
  ])('%s', (_, frame, shown) => {
    expect(translatePeer(frame, en)).toBe(shown);
  });

  it('shows the all-clients label unchanged in Chinese', () => {
    expect(translatePeer({ direction: 'tx', text: '全部客户端', peer: '全部客户端' }, zh)).toBe('全部客户端');
  });
});
