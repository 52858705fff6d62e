// The display preferences kept under "quillmoor.ui". Entries the page does not know are kept and
// written back, so a newer or older page sharing the storage loses nothing of the other's.

import { readStored, writeStored } from '../storage';
import { isLanguageCode } from './languages';

export interface UiSettings {
  lang: string;
  rxColor: string;
  txColor: string;
  leftOpen: boolean;
  rightOpen: boolean;
  readonly [extra: string]: unknown;
}

const storageKey = 'quillmoor.ui';

export const defaultRxColor = '#5b4fcf';
export const defaultTxColor = '#1d66d6';

const defaults: UiSettings = {
  lang: 'system',
  rxColor: defaultRxColor,
  txColor: defaultTxColor,
  leftOpen: true,
  rightOpen: true,
};

const colour = /^#[0-9a-fA-F]{6}$/;

function colourOr(value: unknown, fallback: string): string {
  return typeof value === 'string' && colour.test(value) ? value : fallback;
}

export function loadUiSettings(): UiSettings {
  // Spreading defines own entries: a stored "__proto__" stays a plain entry and never becomes the
  // record's prototype.
  const stored = { ...defaults, ...(readStored(storageKey) as object) } as Record<string, unknown>;
  return {
    ...stored,
    lang: isLanguageCode(stored.lang) ? stored.lang : 'system',
    rxColor: colourOr(stored.rxColor, defaultRxColor),
    txColor: colourOr(stored.txColor, defaultTxColor),
    leftOpen: stored.leftOpen !== false,
    rightOpen: stored.rightOpen !== false,
  };
}

export function saveUiSettings(settings: UiSettings): void {
  writeStored(storageKey, settings);
}
