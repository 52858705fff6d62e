// The backend reports every refusal, failure, state detail and information frame as one Chinese
// text. These are its templates, in the order in which they are tried (the first match wins); an
// entry's position names its catalog key, "backend." and the position. A "{n}" stands for a
// variable part of the text.

import type { MessageArgs, Translate } from './languages';

export const backendTemplates: readonly string[] = [
  '会话编号无效',
  '会话仍在运行',
  '会话不存在',
  '会话未连接',
  '会话已关闭',
  '端口不能为 0',
  '远端端口不能为 0',
  '请选择串口',
  'MQTT 主机和端口无效',
  '超时必须大于 0',
  '波特率必须大于 0',
  '数据位只能是 5、6、7、8',
  '校验位只能是无、奇、偶',
  '停止位只能是 1 或 2',
  '流控只能是无、软件或硬件',
  '正在连接 {0}',
  '连接失败: {0}',
  '连接超时',
  '已连接 {0}',
  '已连接',
  '发送失败: {0}',
  '接收失败: {0}',
  '正在断开',
  '已断开',
  '当前会话不支持该操作',
  '对端已关闭连接',
  '正在监听 {0}',
  '监听失败: {0}',
  '接受连接失败: {0}',
  '客户端已连接 {0}',
  '客户端已断开 {0}',
  '没有可发送的客户端',
  '正在停止监听',
  '已停止监听',
  '正在打开 {0}',
  '已打开 {0}',
  '正在关闭串口',
  '串口已关闭',
  '打开串口失败: {0}',
  '不支持的数据位: {0}',
  '不支持的校验位: {0}',
  '不支持的停止位: {0}',
  '不支持的流控: {0}',
  '正在绑定 {0}',
  '绑定失败: {0}',
  '已绑定 {0}，发往 {1}',
  '正在关闭',
  '已关闭',
  '发送内容为空',
  '未知编码: {0}',
  'HEX 中有无法识别的字符: {0}',
  'HEX 位数必须是偶数',
  '转义序列不完整',
  '\\x 需要两位十六进制',
  '无效转义 \\x{0}',
  '不支持的转义 \\{0}',
  '等待响应超时',
  '端口必须在 1 到 65535 之间',
  '主机不能为空',
  '地址无效 {0}: {1}',
  '保存配置档失败: {0}',
  '创建配置目录失败: {0}',
  '读取配置档失败: {0}',
  '配置档不存在',
  '配置档名称不能为空',
  '配置档格式无效: {0}',
  '超时',
  '连接已断开',
  '传输错误: {0}',
  '从站异常: {0}',
  '写入成功',
  '空响应',
  '不支持的功能码',
  '请使用 Modbus 读写',
  '数量必须在 1 到 {0} 之间',
  '读取数量必须在 1 到 125 之间',
  '写入寄存器数量必须在 1 到 121 之间',
  '线圈数量必须在 1 到 1968 之间',
  '寄存器数量必须在 1 到 123 之间',
  '写单线圈需要一个 0 或 1',
  '写单寄存器需要一个 0 到 65535 的值',
  '掩码写需要 AND 和 OR 两个值',
  '读功能码只能是 01、02、03、04',
  '写功能码只能是 05、06、15、16、22',
  '接收过快，已丢弃 {0} 帧',
  'MQTT 连接异常: {0}',
  '正在重连: {0}',
  '代理已断开',
  '订阅已确认',
  '主题不能为空',
  'QoS 只能是 0、1 或 2',
  '请使用 MQTT 订阅或发布',
  '订阅 {0} QoS {1}',
  '取消订阅 {0}',
  '发布 {0} QoS {1}',
  '本地服务器状态不可用',
  '端口 {0} 无法监听: {1}',
  '端口无效: {0}',
  '创建监听失败: {0}',
  '开始监听失败: {0}',
  '设置端口复用失败: {0}',
  'Modbus TCP 已连接 {0} Unit {1}',
  'Modbus RTU 已打开 {0} 从站 {1}',
  '寄存器 {0}',
  '线圈 {0}',
  '写 地址 {0}',
  '掩码写 地址 {0} AND {1} OR {2}',
  '{0} 写入失败: {1}',
  '{0} 发送失败',
  '读线圈 地址 {0} 数量 {1}',
  '读离散输入 地址 {0} 数量 {1}',
  '读保持寄存器 地址 {0} 数量 {1}',
  '读输入寄存器 地址 {0} 数量 {1}',
  '读写多个寄存器 地址 {0} 数量 {1}',
  '写多线圈 地址 {0} 数量 {1}',
  '写多寄存器 地址 {0} 数量 {1}',
  '写单线圈 地址 {0} 值 {1}',
  '写单寄存器 地址 {0} 值 {1}',
  // The heading of a received MQTT message; {1} carries " retain" as in the publish text.
  '主题 {0} QoS {1}',
  // The text and the peer of a TCP server's one transmit frame of a send to every client.
  '全部客户端',
  // The read description for a function code that has no name of its own.
  '读 地址 {0} 数量 {1}',
  // An MQTT subscription that could not be renewed after a reconnect: the topic, then the reason.
  '重新订阅 {0} 失败: {1}',
  // A password that could not go to the desktop's keyring, so that nothing was saved.
  '无法连接桌面的密钥环，密码未保存，配置档未更改: {0}',
];

export interface BackendMessage {
  source: string;
  key: string;
}

export const backendMessages: readonly BackendMessage[] = backendTemplates.map((source, i) => ({
  source,
  key: `backend.${i}`,
}));

interface BackendPattern {
  regex: RegExp;
  key: string;
  names: readonly string[];
}

const token = /\{\d+\}/g;

function escapeLiteral(piece: string): string {
  return piece.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

function compile({ source, key }: BackendMessage): BackendPattern {
  const names = source.match(token) ?? [];
  // Lazy groups that also take line breaks: from left to right each placeholder takes the
  // shortest text with which the rest still matches to the very end (no multi-line mode).
  const body = source.split(token).map(escapeLiteral).join('([\\s\\S]*?)');
  return { regex: new RegExp(`^${body}$`, 'u'), key, names };
}

const backendPatterns: readonly BackendPattern[] = backendMessages.map(compile);

export function matchBackendMessage(
  text: string,
  translate: (key: string, args: MessageArgs) => string,
): string {
  for (const { regex, key, names } of backendPatterns) {
    const match = regex.exec(text);
    if (!match) continue;
    const args: Record<string, string> = {};
    names.forEach((name, i) => {
      args[name.slice(1, -1)] = match[i + 1] ?? '';
    });
    return translate(key, args);
  }
  return text;
}

const allClients = '全部客户端';
const allClientsKey = `backend.${backendTemplates.indexOf(allClients)}`;

// The peer column shows addresses, client ids, ports and topics as they came: a peer chose them.
// The one peer the backend names in its own words is the all-clients label of a TCP server's send,
// and only that frame has it as its text too (an MQTT frame on a topic of that name has a heading).
export function translatePeer(
  frame: { direction: string; text: string | null; peer: string | null },
  t: Translate,
): string {
  if (frame.peer === null) return '';
  return frame.direction === 'tx' && frame.peer === allClients && frame.text === allClients
    ? t(allClientsKey)
    : frame.peer;
}

const plainErrorKeys = new Set(['err.failed', 'err.noSession', 'err.registersEmpty']);
const registerInvalid = /^err\.registerInvalid:(.*)$/u;

// The one way to show a text from the backend or one of the page's own error keys.
export function translateMessage(text: string, t: Translate): string {
  if (plainErrorKeys.has(text)) return t(text);
  const invalid = registerInvalid.exec(text);
  if (invalid) return t('err.registerInvalid', { value: invalid[1] ?? '' });
  return matchBackendMessage(text, t);
}
