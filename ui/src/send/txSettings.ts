// The page-wide send settings and the line end a send appends.
import type { PayloadMode } from '../bridge/types';

export type Suffix = 'none' | 'cr' | 'lf' | 'crlf';

export interface TxSettings {
  mode: PayloadMode;
  suffix: Suffix;
  appendCrc: boolean;
  clearAfter: boolean;
  repeatMs: number;
}

export const txKey = 'quillmoor.tx';
export const minRepeatMs = 20;

export const defaultTxSettings: TxSettings = {
  mode: 'hex',
  suffix: 'none',
  appendCrc: false,
  clearAfter: false,
  repeatMs: 1000,
};

// Stored members are laid over the defaults as they stand (unknown ones are kept and written
// back); only the interval is checked, since a loop must never spin faster than 20 ms.
export function readTxSettings(stored: unknown): TxSettings {
  const members = typeof stored === 'object' && stored !== null && !Array.isArray(stored) ? stored : {};
  const merged = { ...defaultTxSettings, ...members } as TxSettings;
  const interval = Number((members as Record<string, unknown>).repeatMs);
  merged.repeatMs = Number.isFinite(interval) && interval >= minRepeatMs ? interval : 1000;
  return merged;
}

// What the interval field stores for a typed text: never below 20, nonsense counting as 20.
export function repeatMsOf(text: string): number {
  const n = Number(text);
  return Number.isFinite(n) ? Math.max(minRepeatMs, n) : minRepeatMs;
}

// In ASCII the backend's escapes make the line end; in hex its digits follow after a space.
export function withSuffix(text: string, mode: string, suffix: string): string {
  if (suffix === 'none') return text;
  if (mode === 'ascii') {
    if (suffix === 'cr') return `${text}\\r`;
    if (suffix === 'lf') return `${text}\\n`;
    return `${text}\\r\\n`;
  }
  const digits = suffix === 'cr' ? '0D' : suffix === 'lf' ? '0A' : '0D 0A';
  const trimmed = text.trim();
  return trimmed === '' ? digits : `${trimmed} ${digits}`;
}
