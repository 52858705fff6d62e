// Tabs for tests, made as the page root makes a new tab (a Modbus kind gets its poll setup), so a
// tab's members change for every test at once.
import type { SessionConfig, SessionKind } from '../bridge/types';
import { defaultConfig } from './kinds';
import { makeTab, tabPollSetup, type SessionTab } from './tabs';

export function testTab(
  id: string,
  config: SessionConfig | SessionKind = 'tcp_client',
  over: Partial<SessionTab> = {},
): SessionTab {
  const resolved = typeof config === 'string' ? defaultConfig(config) : config;
  return { ...makeTab({ id, name: id, config: resolved, modbus: tabPollSetup(resolved) }), ...over };
}
