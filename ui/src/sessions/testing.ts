// Tabs for tests, made as the page root makes a new tab (a Modbus kind gets its poll setup), so a
// tab's members change for every test at once.
import { expect } from 'vitest';
import type { SessionConfig, SessionKind } from '../bridge/types';
import { FrameList } from './frameList';
import { defaultConfig } from './kinds';
import { makeTab, tabPollSetup, type SessionTab } from './tabs';

// Two frame lists are equal when they hold the same frames, however their stores lie.
expect.addEqualityTesters([
  function (a: unknown, b: unknown) {
    return a instanceof FrameList && b instanceof FrameList ? this.equals(a.slice(), b.slice()) : undefined;
  },
]);

export function testTab(
  id: string,
  config: SessionConfig | SessionKind = 'tcp_client',
  over: Partial<SessionTab> = {},
): SessionTab {
  const resolved = typeof config === 'string' ? defaultConfig(config) : config;
  return { ...makeTab({ id, name: id, config: resolved, modbus: tabPollSetup(resolved) }), ...over };
}
