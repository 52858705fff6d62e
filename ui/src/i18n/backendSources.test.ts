import { describe, expect, it } from 'vitest';
import { matchBackendMessage } from './backendMessages';
import { stringLiterals } from './cppLiterals';
import { lookup, type MessageArgs } from './languages';

// The backend's own sources, read as they stand: a Chinese text added or changed there without a
// template here fails below.
const sources = import.meta.glob<string>('../../../src/**/*.{cpp,hpp}', {
  eager: true,
  query: '?raw',
  import: 'default',
});

const han = /\p{Script=Han}/u;

// Pieces the backend builds texts from, never a text alone: each with the texts it becomes part of.
const readNames = ['读线圈', '读离散输入', '读保持寄存器', '读输入寄存器', '读写多个寄存器', '读'];
const builtFrom: ReadonlyMap<string, readonly string[]> = new Map<string, readonly string[]>([
  // The read description: a read function's name (bare "读" for a code with no name of its own),
  // then the address and the quantity.
  ...readNames.map((name): [string, string[]] => [name, [`${name} 地址 {} 数量 {}`]]),
  ['{} 地址 {} 数量 {}', readNames.map((name) => `${name} 地址 {} 数量 {}`)],
  // A read's answer: the values follow, separated by blanks.
  ['线圈 ', ['线圈 {}']],
  ['寄存器 ', ['寄存器 {}']],
]);

// Texts that never reach the page.
const neverShown = new Set([
  // Searched for inside a Modbus failure text, to tell a broken link from a refusal.
  '传输',
  // Written to standard error when the program cannot start; there is no page yet.
  '创建异步运行时失败: {}',
  'Tarnwick启动失败: {}',
]);

const chineseLiterals = [
  ...new Set(Object.values(sources).flatMap((source) => stringLiterals(source).filter((l) => han.test(l)))),
].sort();

const shownTexts = [
  ...new Set(chineseLiterals.filter((l) => !neverShown.has(l)).flatMap((l) => builtFrom.get(l) ?? [l])),
].sort();

// A format string's replacement fields ("{}", "{name}", "{:02X}"); "{{" and "}}" are braces.
const field = /\{\{|\}\}|\{[^{}]*\}/g;

function filled(format: string): { text: string; values: string[] } {
  const values: string[] = [];
  const text = format.replace(field, (f) => {
    if (f === '{{' || f === '}}') return f[0]!;
    values.push(`v${values.length}`);
    return values.at(-1)!;
  });
  return { text, values };
}

function matched(text: string): { key: string; args: MessageArgs } | null {
  let seen: { key: string; args: MessageArgs } | null = null;
  matchBackendMessage(text, (key, args) => {
    seen = { key, args };
    return '';
  });
  return seen;
}

describe('the backend sources', () => {
  it('are found and read', () => {
    expect(Object.keys(sources).length).toBeGreaterThan(50);
    expect(chineseLiterals).toContain('会话不存在');
  });

  it('still hold every piece and hidden text the lists above name', () => {
    for (const literal of [...builtFrom.keys(), ...neverShown]) {
      expect([literal, chineseLiterals.includes(literal)]).toEqual([literal, true]);
    }
  });
});

describe.each(shownTexts)('the backend text %j', (format) => {
  const { text, values } = filled(format);

  it('matches a template whose own words are all of its Chinese, with each value in a placeholder', () => {
    const match = matched(text);
    expect(match).not.toBeNull();
    const captured = Object.values(match!.args).map(String);
    // A value split across the template's words, or a Chinese word left to a placeholder, would
    // show in the user's language only in part.
    for (const value of values) expect([value, captured.some((c) => c.includes(value))]).toEqual([value, true]);
    for (const c of captured) expect([c, han.test(c)]).toEqual([c, false]);
  });

  it('reads without a Han character in English', () => {
    const english = matchBackendMessage(text, (key, args) => lookup('en', key, args));
    expect(english).not.toMatch(han);
  });
});

describe('stringLiterals', () => {
  it.each<[string, string, string[]]>([
    ['skips comments', '// "主题"\nf("a"); /* "b" */ g("c");', ['a', 'c']],
    ['joins adjacent literals, also across a comment', 'f("a" /* x */ "b"\n  "c", "d");', ['abc', 'd']],
    ['reads escapes', String.raw`f("\\x 需要", "\"q\"", "\x41\n");`, ['\\x 需要', '"q"', 'A\n']],
    ['takes a quote in a character literal for no literal', `f('"', "a", '\\'');`, ['a']],
    ['reads digit separators as part of a number', `n = 1'000; f("a"); m = 2'5;`, ['a']],
    ['reads raw and prefixed literals', 'f(R"js(a "b" )" c)js", u8"d", L"e");', ['a "b" )" c', 'd', 'e']],
  ])('%s', (_, source, literals) => {
    expect(stringLiterals(source)).toEqual(literals);
  });
});
