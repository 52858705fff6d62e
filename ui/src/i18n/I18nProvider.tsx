// The page's one shared context: the display preferences, the language in effect and its
// translator.

import { createContext, useCallback, useContext, useEffect, useMemo, useState } from 'react';
import type { ReactNode } from 'react';
import { setWindowTitle } from '../bridge/framework';
import { detectLanguage, languageOf, lookup } from './languages';
import type { MessageArgs, Translate } from './languages';
import { defaultRxColor, defaultTxColor, loadUiSettings, saveUiSettings } from './uiSettings';
import type { UiSettings } from './uiSettings';

export interface I18nValue {
  lang: string;
  languagePreference: string;
  setLang: (preference: string) => void;
  rxColor: string;
  txColor: string;
  setRxColor: (colour: string) => void;
  setTxColor: (colour: string) => void;
  resetColors: () => void;
  leftOpen: boolean;
  rightOpen: boolean;
  setLeftOpen: (open: boolean) => void;
  setRightOpen: (open: boolean) => void;
  t: Translate;
}

const I18nContext = createContext<I18nValue | null>(null);

function engineLanguages(): string[] {
  const nav = globalThis.navigator;
  if (nav?.languages?.length) return [...nav.languages];
  return nav?.language ? [nav.language] : [];
}

function inShell(): boolean {
  return globalThis.window?.__TARNWICK__ !== undefined;
}

function applyToDocument(settings: UiSettings, lang: string): void {
  saveUiSettings(settings);
  const title = lookup(lang, 'appTitle');
  document.title = title;
  if (inShell()) setWindowTitle(title).catch(() => {});
  const language = languageOf(lang);
  const root = document.documentElement;
  root.lang = language.tag;
  root.dir = language.dir;
  root.style.setProperty('--rx', settings.rxColor);
  root.style.setProperty('--tx', settings.txColor);
}

export function I18nProvider({ children }: { children?: ReactNode }) {
  const [settings, setSettings] = useState(loadUiSettings);
  const [detected, setDetected] = useState(() => detectLanguage(engineLanguages()));

  useEffect(() => {
    const onChange = () => setDetected(detectLanguage(engineLanguages()));
    window.addEventListener('languagechange', onChange);
    return () => window.removeEventListener('languagechange', onChange);
  }, []);

  const lang = settings.lang === 'system' ? detected : settings.lang;

  useEffect(() => applyToDocument(settings, lang), [settings, lang]);

  const update = useCallback(
    (change: Partial<UiSettings>) => setSettings((prev) => ({ ...prev, ...change })),
    [],
  );
  const setLang = useCallback((preference: string) => update({ lang: preference }), [update]);
  const setRxColor = useCallback((colour: string) => update({ rxColor: colour }), [update]);
  const setTxColor = useCallback((colour: string) => update({ txColor: colour }), [update]);
  const resetColors = useCallback(
    () => update({ rxColor: defaultRxColor, txColor: defaultTxColor }),
    [update],
  );
  const setLeftOpen = useCallback((open: boolean) => update({ leftOpen: open }), [update]);
  const setRightOpen = useCallback((open: boolean) => update({ rightOpen: open }), [update]);

  const value = useMemo<I18nValue>(
    () => ({
      lang,
      languagePreference: settings.lang,
      setLang,
      rxColor: settings.rxColor,
      txColor: settings.txColor,
      setRxColor,
      setTxColor,
      resetColors,
      leftOpen: settings.leftOpen,
      rightOpen: settings.rightOpen,
      setLeftOpen,
      setRightOpen,
      t: (key: string, args?: MessageArgs) => lookup(lang, key, args),
    }),
    [settings, lang, setLang, setRxColor, setTxColor, resetColors, setLeftOpen, setRightOpen],
  );

  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18nValue {
  const value = useContext(I18nContext);
  if (value === null) throw new Error('useI18n');
  return value;
}
