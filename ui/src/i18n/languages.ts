// The page's languages, the choice among them from the engine's preferred tags, and the lookup of a
// catalog text. Chinese is the source language, English the fallback for every missing text.

export interface Language {
  code: string;
  label: string;
  tag: string;
  dir: 'ltr' | 'rtl';
}

// The order is the order of the settings dialog's list.
export const languages: readonly Language[] = [
  { code: 'zh', label: '简体中文', tag: 'zh-CN', dir: 'ltr' },
  { code: 'en', label: 'English', tag: 'en', dir: 'ltr' },
  { code: 'zh-TW', label: '繁體中文', tag: 'zh-TW', dir: 'ltr' },
  { code: 'ja', label: '日本語', tag: 'ja', dir: 'ltr' },
  { code: 'ko', label: '한국어', tag: 'ko', dir: 'ltr' },
  { code: 'fr', label: 'Français', tag: 'fr', dir: 'ltr' },
  { code: 'de', label: 'Deutsch', tag: 'de', dir: 'ltr' },
  { code: 'es', label: 'Español', tag: 'es', dir: 'ltr' },
  { code: 'pt-BR', label: 'Português (Brasil)', tag: 'pt-BR', dir: 'ltr' },
  { code: 'pt-PT', label: 'Português (Portugal)', tag: 'pt-PT', dir: 'ltr' },
  { code: 'it', label: 'Italiano', tag: 'it', dir: 'ltr' },
  { code: 'nl', label: 'Nederlands', tag: 'nl', dir: 'ltr' },
  { code: 'sv', label: 'Svenska', tag: 'sv', dir: 'ltr' },
  { code: 'da', label: 'Dansk', tag: 'da', dir: 'ltr' },
  { code: 'nb', label: 'Norsk bokmål', tag: 'nb', dir: 'ltr' },
  { code: 'fi', label: 'Suomi', tag: 'fi', dir: 'ltr' },
  { code: 'pl', label: 'Polski', tag: 'pl', dir: 'ltr' },
  { code: 'cs', label: 'Čeština', tag: 'cs', dir: 'ltr' },
  { code: 'sk', label: 'Slovenčina', tag: 'sk', dir: 'ltr' },
  { code: 'hu', label: 'Magyar', tag: 'hu', dir: 'ltr' },
  { code: 'ro', label: 'Română', tag: 'ro', dir: 'ltr' },
  { code: 'el', label: 'Ελληνικά', tag: 'el', dir: 'ltr' },
  { code: 'tr', label: 'Türkçe', tag: 'tr', dir: 'ltr' },
  { code: 'ru', label: 'Русский', tag: 'ru', dir: 'ltr' },
  { code: 'uk', label: 'Українська', tag: 'uk', dir: 'ltr' },
  { code: 'ar', label: 'العربية', tag: 'ar', dir: 'rtl' },
  { code: 'he', label: 'עברית', tag: 'he', dir: 'rtl' },
  { code: 'fa', label: 'فارسی', tag: 'fa', dir: 'rtl' },
  { code: 'hi', label: 'हिन्दी', tag: 'hi', dir: 'ltr' },
  { code: 'bn', label: 'বাংলা', tag: 'bn', dir: 'ltr' },
  { code: 'ur', label: 'اردو', tag: 'ur', dir: 'rtl' },
  { code: 'ta', label: 'தமிழ்', tag: 'ta', dir: 'ltr' },
  { code: 'te', label: 'తెలుగు', tag: 'te', dir: 'ltr' },
  { code: 'id', label: 'Bahasa Indonesia', tag: 'id', dir: 'ltr' },
  { code: 'ms', label: 'Bahasa Melayu', tag: 'ms', dir: 'ltr' },
  { code: 'vi', label: 'Tiếng Việt', tag: 'vi', dir: 'ltr' },
  { code: 'th', label: 'ไทย', tag: 'th', dir: 'ltr' },
  { code: 'fil', label: 'Filipino', tag: 'fil', dir: 'ltr' },
  { code: 'sw', label: 'Kiswahili', tag: 'sw', dir: 'ltr' },
  { code: 'af', label: 'Afrikaans', tag: 'af', dir: 'ltr' },
];

// Keyed by text that may come from storage or the engine: a Map never answers for a prototype name.
const byCode = new Map(languages.map((language) => [language.code, language]));
const byLowerCode = new Map(languages.map((language) => [language.code.toLowerCase(), language]));

export function isLanguageCode(value: unknown): value is string {
  return typeof value === 'string' && byCode.has(value);
}

export function languageOf(code: string): Language {
  return byCode.get(code) ?? byCode.get('en')!;
}

const traditionalChinese = new Set(['tw', 'hk', 'mo', 'hant']);
const europeanPortuguese = new Set(['pt', 'ao', 'mz', 'cv', 'gw', 'st', 'tl']);
const oldCodes: readonly (readonly [string, string])[] = [
  ['no', 'nb'],
  ['iw', 'he'],
  ['tl', 'fil'],
];

function isFamily(tag: string, primary: string): boolean {
  return tag === primary || tag.startsWith(primary + '-');
}

function detectOne(raw: string): string | undefined {
  let tag = raw.toLowerCase().replaceAll('_', '-');
  const subtags = tag.split('-');
  if (isFamily(tag, 'zh')) return subtags.some((s) => traditionalChinese.has(s)) ? 'zh-TW' : 'zh';
  if (isFamily(tag, 'pt')) return europeanPortuguese.has(subtags[1] ?? '') ? 'pt-PT' : 'pt-BR';
  for (const [old, current] of oldCodes) {
    if (isFamily(tag, old)) tag = current;
  }
  const whole = byLowerCode.get(tag);
  if (whole) return whole.code;
  const primary = byLowerCode.get(tag.split('-')[0] ?? '');
  return primary?.code;
}

// The first tag that names one of our languages decides; a Chinese or Portuguese tag always
// decides.
export function detectLanguage(tags: readonly string[]): string {
  for (const tag of tags) {
    const code = detectOne(String(tag));
    if (code !== undefined) return code;
  }
  return 'en';
}

export type MessageArgs = Readonly<Record<string, unknown>>;
export type Translate = (key: string, args?: MessageArgs) => string;

const placeholder = /\{([^{}]+)\}/g;

// One pass: an inserted value is never searched for placeholders again.
export function formatMessage(text: string, args?: MessageArgs): string {
  if (args === undefined) return text;
  return text.replace(placeholder, (whole, name: string) =>
    Object.hasOwn(args, name) ? String(args[name]) : whole,
  );
}

type Catalog = ReadonlyMap<string, string>;

function catalogOf(value: unknown): Catalog {
  const entries = new Map<string, string>();
  if (typeof value === 'object' && value !== null) {
    for (const [key, text] of Object.entries(value)) {
      if (typeof text === 'string') entries.set(key, text);
    }
  }
  return entries;
}

// Every catalog file is bundled into the page; a language without a file falls back to English.
const catalogFiles = import.meta.glob<unknown>('./catalogs/*.json', {
  eager: true,
  import: 'default',
});

export const catalogs: ReadonlyMap<string, Catalog> = new Map(
  Object.entries(catalogFiles).flatMap(([path, content]) => {
    const code = /([^/]+)\.json$/.exec(path)?.[1] ?? '';
    return isLanguageCode(code) ? [[code, catalogOf(content)] as const] : [];
  }),
);

function textOf(code: string, key: string): string | undefined {
  const text = catalogs.get(code)?.get(key);
  return text ? text : undefined;
}

export function lookup(code: string, key: string, args?: MessageArgs): string {
  return formatMessage(textOf(code, key) ?? textOf('en', key) ?? key, args);
}
