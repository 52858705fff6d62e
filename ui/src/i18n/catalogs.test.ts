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

describe('the master key order', () => {
  it('is the page keys, then every backend key in order, with the templates as the Chinese texts', () => {
    expect(masterOrder).toHaveLength(315);
    expect(new Set(masterOrder).size).toBe(315);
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

  it('is named by a language code and loaded under it', () => {
    const code = name.slice(0, -'.json'.length);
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

  // A rough guard against a file that was copied rather than translated: labels that every
  // language keeps (protocol names, units) are the keys whose Chinese and English already agree.
  it.skipIf(name === 'en.json' || name === 'zh.json')('is translated, not copied', () => {
    const translatable = entries.filter(([key]) => zh.get(key) !== en.get(key));
    const asEnglish = translatable.filter(([key, text]) => text === en.get(key));
    expect(asEnglish.length / translatable.length).toBeLessThan(0.25);
    if (name === 'zh-TW.json') {
      const asSimplified = translatable.filter(([key, text]) => text === zh.get(key));
      expect(asSimplified.map(([key]) => key).length / translatable.length).toBeLessThan(0.1);
    }
  });
});
