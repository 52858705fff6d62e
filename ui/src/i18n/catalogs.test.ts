import { describe, expect, it } from 'vitest';
import { backendTemplates } from './backendMessages';
import { catalogs, isLanguageCode } from './languages';

// Every file in the folder is checked as written, also one the page would not load.
const sources = import.meta.glob<string>('./catalogs/*.json', {
  eager: true,
  query: '?raw',
  import: 'default',
});
const texts = new Map(
  Object.entries(sources).map(([path, text]) => [path.slice('./catalogs/'.length), text]),
);
const files = [...texts.keys()];

function read(name: string): [string, string][] {
  const value: unknown = JSON.parse(texts.get(name) ?? 'null');
  if (typeof value !== 'object' || value === null || Array.isArray(value)) {
    throw new Error(`${name} is not one flat object`);
  }
  return Object.entries(value).map(([key, text]) => {
    if (typeof text !== 'string') throw new Error(`${name}: ${key} is not a text`);
    return [key, text];
  });
}

const placeholders = (text: string) => text.match(/\{[^{}]+\}/g) ?? [];
const zh = new Map(read('zh.json'));
const en = new Map(read('en.json'));
const masterOrder = [...zh.keys()];
const backendKeys = backendTemplates.map((_, i) => `backend.${i}`);

// Texts that any language may leave as English writes them: where Chinese already does (product,
// protocol names, units), the RX/TX direction marks and the names of the two C number types.
const mayStayEnglish = new Set([
  ...masterOrder.filter((key) => zh.get(key) === en.get(key)),
  'showRx',
  'showTx',
  'dir.rx',
  'dir.tx',
  'txCount',
  'fmt.float',
  'fmt.double',
]);

// The letters a catalog may hold besides Latin ones (protocol names, paths), per language written in
// another script; a language missing here is written in Latin letters only.
const ownScripts: Readonly<Record<string, RegExp>> = {
  zh: /\p{Script=Han}/u,
  'zh-TW': /\p{Script=Han}/u,
  ja: /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}]/u,
  ko: /\p{Script=Hangul}/u,
  el: /\p{Script=Greek}/u,
  ru: /\p{Script=Cyrillic}/u,
  uk: /\p{Script=Cyrillic}/u,
  ar: /\p{Script=Arabic}/u,
  fa: /\p{Script=Arabic}/u,
  ur: /\p{Script=Arabic}/u,
  he: /\p{Script=Hebrew}/u,
  hi: /\p{Script=Devanagari}/u,
  bn: /\p{Script=Bengali}/u,
  ta: /\p{Script=Tamil}/u,
  te: /\p{Script=Telugu}/u,
  th: /\p{Script=Thai}/u,
};
// Latin letters name protocols and paths everywhere; Common ones (such as the kana length mark)
// belong to no one script.
const sharedLetter = /[\p{Script=Latin}\p{Script=Common}]/u;
const latinWritten = (code: string) => !Object.hasOwn(ownScripts, code);
const scriptsOf = (code: string) => ownScripts[code] ?? /\p{Script=Latin}/u;

// Simplified forms that have a different Traditional one: none of them belongs in zh-TW.
const simplifiedOnly = [
  ...'丢两个为义于产从会传侧关写创删别务动协单历参双发号后响启听围备复录异弃当态户扫报择换据数断',
  ...'无旧时显暂机条标档没滚点状环电监码确离称线组绑络统继续编网节范获订认议记许设识话询该语误',
  ...'请读败车转轮软载输过运还这进远连选错闭问间阅随须题颜验脑帧开应内么样实长门页们见检测区证',
  ...'说变执处级缓储项权计闲际击览试调库类图辑',
];

// Length in characters with the placeholders taken out, as they are filled with the same values in
// every language.
const bareLength = (text: string) => [...text.replace(/\{[^{}]+\}/g, '')].length;
// A word written in Han characters takes a fraction of the letters of its English one.
const shortestShare = (code: string) => (['zh', 'zh-TW', 'ja'].includes(code) ? 1 / 8 : 1 / 4);

describe('the master key order', () => {
  it('is the page keys, then every backend key in order, with the templates as the Chinese texts', () => {
    expect(masterOrder).toHaveLength(320);
    expect(new Set(masterOrder).size).toBe(320);
    expect(masterOrder.slice(197)).toEqual(backendKeys);
    backendTemplates.forEach((source, i) => expect(zh.get(`backend.${i}`)).toBe(source));
  });

  it('gives Chinese and English the same placeholders in the same order', () => {
    for (const key of masterOrder) {
      expect([key, placeholders(en.get(key) ?? '')]).toEqual([key, placeholders(zh.get(key)!)]);
    }
  });
});

describe.each(files)('catalog %s', (name) => {
  const entries = read(name);
  const code = name.slice(0, -'.json'.length);

  it('is named by a language code and loaded under it', () => {
    expect(isLanguageCode(code)).toBe(true);
    expect(catalogs.get(code)).toEqual(new Map(entries));
  });

  it('holds exactly the master keys, in the master order', () => {
    expect(entries.map(([key]) => key)).toEqual(masterOrder);
  });

  it('keeps every placeholder of the Chinese and English texts, in their order', () => {
    for (const [key, text] of entries) {
      expect([key, placeholders(text)]).toEqual([key, placeholders(zh.get(key)!)]);
    }
  });

  it('has a text for every key, no markup, and the product name as the title', () => {
    for (const [key, text] of entries) {
      expect([key, text.trim() === '']).toEqual([key, false]);
      expect([key, /<\/?[a-z!][^>]*>|&#?[a-z0-9]+;/i.test(text)]).toEqual([key, false]);
    }
    expect(Object.fromEntries(entries).appTitle).toBe('Tarnwick');
  });

  it('starts and ends each text with a blank only where English does', () => {
    const edges = (text: string) => [/^\s/.test(text), /\s$/.test(text)];
    for (const [key, text] of entries) {
      expect([key, edges(text)]).toEqual([key, edges(en.get(key)!)]);
    }
  });

  it.skipIf(name === 'en.json' || name === 'zh.json')('is translated, not copied', () => {
    const checked = entries.filter(([key]) => !mayStayEnglish.has(key));
    const asEnglish = checked.filter(([key, text]) => text === en.get(key)).map(([key]) => key);
    expect(asEnglish.length / checked.length, asEnglish.join(', ')).toBeLessThan(0.1);
    if (code === 'zh-TW') {
      const withHan = checked.filter(([key]) => /\p{Script=Han}/u.test(zh.get(key)!));
      const asSimplified = withHan.filter(([key, text]) => text === zh.get(key)).map(([key]) => key);
      expect(asSimplified.length / withHan.length, asSimplified.join(', ')).toBeLessThan(0.05);
    }
  });

  it('is written in its own script', () => {
    const own = scriptsOf(code);
    for (const [key, text] of entries) {
      const foreign = [...text].filter((c) => /\p{L}/u.test(c) && !sharedLetter.test(c) && !own.test(c));
      expect([key, foreign.join('')]).toEqual([key, '']);
      if (!latinWritten(code) && !mayStayEnglish.has(key)) {
        expect([key, own.test(text)]).toEqual([key, true]);
      }
    }
  });

  it.runIf(code === 'zh-TW')('uses Traditional characters only', () => {
    for (const [key, text] of entries) {
      expect([key, [...text].filter((c) => simplifiedOnly.includes(c)).join('')]).toEqual([key, '']);
    }
  });

  it('keeps each text within a sane length of the English one', () => {
    const least = shortestShare(code);
    let total = 0;
    let totalEnglish = 0;
    for (const [key, text] of entries) {
      const length = bareLength(text);
      const english = bareLength(en.get(key)!);
      total += length;
      totalEnglish += english;
      if (english >= 12) {
        const ratio = length / english;
        expect([key, ratio > least && ratio < 4 ? 'sane' : ratio]).toEqual([key, 'sane']);
      }
    }
    expect(total / totalEnglish).toBeGreaterThan(2 * least);
    expect(total / totalEnglish).toBeLessThan(2.5);
  });
});
