import { describe, expect, it } from 'vitest';
import { languages, lookup, type Translate } from '../i18n/languages';
import { statusText } from './statusText';

const inLanguage = (code: string): Translate => (key, args) => lookup(code, key, args);

describe('statusText', () => {
  // Messages that say again what the state's label says, in every language the window speaks.
  it.each(languages.map((l) => l.code))('shows a message that only repeats the state once, in %s', (code) => {
    const t = inLanguage(code);
    for (const [state, message] of [
      ['connecting', 'connectingNow'],
      ['connected', '已连接'],
      ['disconnecting', '正在断开'],
    ] as const) {
      expect(statusText(state, message, t)).toBe(t(`state.${state}`));
    }
  });

  it.each([
    ['connected', '', 'Connected'],
    ['connected', '已连接 10.0.0.7:502', 'Connected · Connected to 10.0.0.7:502'],
    ['connecting', '正在连接 10.0.0.7:502', 'Connecting · Connecting to 10.0.0.7:502'],
    ['error', '已连接', 'Error · Connected'],
    ['disconnected', '已断开', 'Idle · Disconnected'],
    ['error', 'some text no template knows', 'Error · some text no template knows'],
  ] as const)('%s with %j reads %j', (state, message, shown) => {
    expect(statusText(state, message, inLanguage('en'))).toBe(shown);
  });
});
