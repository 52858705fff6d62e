import { afterEach, describe, expect, it, vi } from 'vitest';
import { loadUiSettings, saveUiSettings } from './uiSettings';

function storage(items: Record<string, string>, failing = false): Storage {
  return {
    getItem: (key: string) => {
      if (failing) throw new Error('denied');
      return Object.hasOwn(items, key) ? items[key]! : null;
    },
    setItem: (key: string, value: string) => {
      if (failing) throw new Error('quota');
      items[key] = value;
    },
  } as unknown as Storage;
}

function loadFrom(text: string | undefined) {
  vi.stubGlobal('localStorage', storage(text === undefined ? {} : { 'quillmoor.ui': text }));
  return loadUiSettings();
}

afterEach(() => vi.unstubAllGlobals());

// The stored text of the defaults, without its closing brace.
const defaultsText =
  '{"lang":"system","rxColor":"#5b4fcf","txColor":"#1d66d6","leftOpen":true,"rightOpen":true';

const defaults = {
  lang: 'system',
  rxColor: '#5b4fcf',
  txColor: '#1d66d6',
  leftOpen: true,
  rightOpen: true,
};

describe('loadUiSettings', () => {
  it.each<[string, string | undefined, Record<string, unknown>]>([
    ['nothing stored', undefined, defaults],
    ['an empty text', '', defaults],
    ['text that is not JSON', '{"lang":', defaults],
    ['the JSON text 5', '5', defaults],
    ['null', 'null', defaults],
    ['a JSON text', '"fr"', defaults],
    ['an array', '[1]', { 0: 1, ...defaults }],
    [
      'a French record with one good colour and a text pane flag',
      '{"lang":"fr","rxColor":"#ABCDEF","txColor":"red","leftOpen":"no"}',
      { ...defaults, lang: 'fr', rxColor: '#ABCDEF' },
    ],
    ['a code in the wrong case', '{"lang":"FR"}', defaults],
    ['an unknown code', '{"lang":"xx"}', defaults],
    ['a prototype name as the language', '{"lang":"constructor"}', defaults],
    ['a number as the language', '{"lang":7}', defaults],
    ['short and named colours', '{"rxColor":"#abc","txColor":"blue"}', defaults],
    ['colours with blanks', '{"rxColor":" #abcdef","txColor":"#abcdef\\n"}', defaults],
    ['right pane 0 and left pane null', '{"rightOpen":0,"leftOpen":null}', defaults],
    [
      'both panes closed',
      '{"rightOpen":false,"leftOpen":false}',
      { ...defaults, leftOpen: false, rightOpen: false },
    ],
    [
      'a fixed language and colours',
      '{"lang":"zh-TW","rxColor":"#000000","txColor":"#FFFFFF"}',
      { ...defaults, lang: 'zh-TW', rxColor: '#000000', txColor: '#FFFFFF' },
    ],
  ])('%s', (_name, text, expected) => {
    expect(loadFrom(text)).toEqual(expected);
  });

  it('keeps entries it does not know, after its own, and writes them back', () => {
    const items = { 'quillmoor.ui': '{"zoom":2,"lang":"de","extra":{"a":[1]}}' };
    vi.stubGlobal('localStorage', storage(items));
    saveUiSettings(loadUiSettings());
    expect(items['quillmoor.ui']).toBe(
      defaultsText.replace('"system"', '"de"') + ',"zoom":2,"extra":{"a":[1]}}',
    );
  });

  it('keeps a stored "__proto__" as a plain entry without touching the prototype', () => {
    const items = { 'quillmoor.ui': '{"__proto__":{"lang":"fr","polluted":1}}' };
    vi.stubGlobal('localStorage', storage(items));
    const settings = loadUiSettings();
    expect(settings.lang).toBe('system');
    expect(Object.getPrototypeOf(settings)).toBe(Object.prototype);
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
    saveUiSettings(settings);
    expect(items['quillmoor.ui']).toBe(defaultsText + ',"__proto__":{"lang":"fr","polluted":1}}');
  });

  it('gives the defaults when the storage refuses to read, and ignores a refused write', () => {
    vi.stubGlobal('localStorage', storage({ 'quillmoor.ui': '{"lang":"fr"}' }, true));
    expect(loadUiSettings()).toEqual(defaults);
    expect(() => saveUiSettings({ ...defaults, lang: 'fr' })).not.toThrow();
  });

  it('gives the defaults where there is no storage at all', () => {
    vi.stubGlobal('localStorage', undefined);
    expect(loadUiSettings()).toEqual(defaults);
  });
});

describe('saveUiSettings', () => {
  it('stores the record as compact JSON under quillmoor.ui', () => {
    const items: Record<string, string> = {};
    vi.stubGlobal('localStorage', storage(items));
    saveUiSettings(loadUiSettings());
    expect(items).toEqual({ 'quillmoor.ui': defaultsText + '}' });
  });
});
