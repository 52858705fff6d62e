import { describe, expect, it } from 'vitest';
import {
  catalogs,
  detectLanguage,
  formatMessage,
  isLanguageCode,
  languages,
  lookup,
} from './languages';

describe('languages', () => {
  it('has forty distinct codes, with Chinese the only tag that differs and four right-to-left', () => {
    expect(new Set(languages.map((l) => l.code)).size).toBe(40);
    expect(languages.filter((l) => l.tag !== l.code).map((l) => l.code)).toEqual(['zh']);
    expect(languages.filter((l) => l.dir === 'rtl').map((l) => l.code)).toEqual([
      'ar',
      'he',
      'fa',
      'ur',
    ]);
  });
});

describe('detectLanguage', () => {
  it.each<[string[], string]>([
    [['zh-HK'], 'zh-TW'],
    [['zh-Hant-CN'], 'zh-TW'],
    [['zh-TW'], 'zh-TW'],
    [['zh_mo'], 'zh-TW'],
    [['zh_CN'], 'zh'],
    [['zh-SG'], 'zh'],
    [['ZH'], 'zh'],
    [['pt'], 'pt-BR'],
    [['pt-BR'], 'pt-BR'],
    [['pt-AO'], 'pt-PT'],
    [['pt_PT'], 'pt-PT'],
    [['pt-Latn-PT'], 'pt-BR'],
    [['no'], 'nb'],
    [['no-NO'], 'nb'],
    [['nb-NO'], 'nb'],
    [['nn-NO'], 'en'],
    [['iw-IL'], 'he'],
    [['tl'], 'fil'],
    [['fil-PH'], 'fil'],
    [['EN_us'], 'en'],
    [['ar-EG'], 'ar'],
    // The window asks the engine for each desktop language with Latin digits.
    [['ar-EG-u-nu-latn'], 'ar'],
    [['zh-TW-u-nu-latn'], 'zh-TW'],
    [['pt-PT-u-nu-latn'], 'pt-PT'],
    [['no-u-nu-latn'], 'nb'],
    [['sr-RS', 'de-AT'], 'de'],
    [['xx', 'yy'], 'en'],
    [[], 'en'],
    [['C'], 'en'],
    // A Chinese or Portuguese tag decides even when a later tag would match.
    [['zh-SG', 'fr'], 'zh'],
    [['pt-MZ', 'en'], 'pt-PT'],
    // Prefix-like tags are not that language.
    [['zhx', 'ja'], 'ja'],
    [['ptx'], 'en'],
    [['nob'], 'en'],
    // Prototype names are unknown languages, nothing more.
    [['constructor', '__proto__', 'toString'], 'en'],
  ])('%j gives %s', (tags, code) => {
    expect(detectLanguage(tags)).toBe(code);
  });
});

describe('isLanguageCode', () => {
  it.each<[unknown, boolean]>([
    ['zh', true],
    ['zh-TW', true],
    ['pt-BR', true],
    ['fil', true],
    ['system', false],
    ['ZH', false],
    ['pt-br', false],
    ['zh-tw', false],
    ['', false],
    ['constructor', false],
    ['__proto__', false],
    [null, false],
    [5, false],
  ])('%j is %s', (value, expected) => {
    expect(isLanguageCode(value)).toBe(expected);
  });
});

describe('formatMessage', () => {
  it.each<[string, Record<string, unknown> | undefined, string]>([
    ['关闭 {name}', { name: 'TCP 客户端 1' }, '关闭 TCP 客户端 1'],
    ['关闭 {name}', undefined, '关闭 {name}'],
    ['{a} {b}', { a: '{b}' }, '{b} {b}'],
    ['{a}{a}-{b}', { a: 1, b: 0 }, '11-0'],
    ['{n} ms', { n: 0 }, '0 ms'],
    ['{x}', { x: false }, 'false'],
    ['{x}', { x: null }, 'null'],
    ['{missing} {x}', { x: 'y' }, '{missing} y'],
    ['{a b}', { 'a b': 'ok' }, 'ok'],
    ['{{a}}', { a: 'x' }, '{x}'],
    ['{}', { '': 'x' }, '{}'],
    ['{0}: {1}', { 0: 'a', 1: 'b' }, 'a: b'],
    // Only own entries count: inherited names are missing arguments.
    ['{constructor} {toString} {__proto__}', {}, '{constructor} {toString} {__proto__}'],
    ['{value}', { value: '$& $1 $$' }, '$& $1 $$'],
  ])('%j with %j gives %j', (text, args, expected) => {
    expect(formatMessage(text, args)).toBe(expected);
  });
});

describe('lookup', () => {
  it.each<[string, string, Record<string, unknown> | undefined, string]>([
    ['zh', 'closeSession', { name: 'TCP 客户端 1' }, '关闭 TCP 客户端 1'],
    ['zh', 'closeSession', undefined, '关闭 {name}'],
    ['en', 'closeSession', { name: 'UDP 2' }, 'Close UDP 2'],
    ['zh', 'backend.2', undefined, '会话不存在'],
    ['en', 'backend.2', undefined, 'Session does not exist'],
    ['no-such-language', 'historyCount', { count: 3 }, '3 items'],
    // A key no catalog holds shows as itself, with its own placeholders left alone.
    ['zh', 'kind.can', undefined, 'kind.can'],
    ['zh', 'toString', undefined, 'toString'],
    ['en', '__proto__', undefined, '__proto__'],
    ['constructor', 'constructor', undefined, 'constructor'],
  ])('%s %s %j gives %j', (code, key, args, expected) => {
    expect(lookup(code, key, args)).toBe(expected);
  });

  it("prefers the language's own text and falls back to English past a missing or empty one", () => {
    const own = catalogs as Map<string, ReadonlyMap<string, string>>;
    const bundled = own.get('de');
    own.set('de', new Map([['language', 'Sprache'], ['close', ''], ['historyCount', '{count} Einträge']]));
    try {
      expect(lookup('de', 'language')).toBe('Sprache');
      expect(lookup('de', 'historyCount', { count: 2 })).toBe('2 Einträge');
      expect(lookup('de', 'close')).toBe('Close');
      expect(lookup('de', 'settingsTitle')).toBe('Settings');
      expect(lookup('de', 'kind.can')).toBe('kind.can');
    } finally {
      if (bundled) own.set('de', bundled);
      else own.delete('de');
    }
  });

  it('bundles the Chinese and English catalogs under their codes', () => {
    expect(catalogs.has('zh')).toBe(true);
    expect(catalogs.has('en')).toBe(true);
    expect(lookup('zh', 'appTitle')).toBe('Tarnwick');
  });
});
