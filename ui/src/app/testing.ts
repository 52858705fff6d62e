// Session view properties for component tests: the given tab, an idle broker, empty lists and
// callbacks that do nothing and succeed.
import type { SessionTab } from '../sessions/tabs';
import type { SessionViewProps } from './sessionViewProps';

const noop = () => {};
const resolved = () => Promise.resolve();

export function sessionViewProps(session: SessionTab | null, overrides: Partial<SessionViewProps> = {}): SessionViewProps {
  return {
    session,
    broker: { running: false, port: 0, addresses: [] },
    ports: [],
    localIps: [],
    onStartBroker: resolved,
    onStopBroker: resolved,
    onChangeConfig: noop,
    onRefreshPorts: noop,
    onRefreshLocalIps: noop,
    onConnect: noop,
    onDisconnect: noop,
    onTogglePause: noop,
    onChangeModbus: noop,
    onRead: resolved as never,
    onWrite: resolved,
    onClear: noop,
    onSend: resolved,
    onSubscribe: resolved,
    onUnsubscribe: resolved,
    onPublish: resolved,
    ...overrides,
  };
}
