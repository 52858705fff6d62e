// The page's one send history: what was sent and received, newest first, repeats of the newest
// entry counted instead of listed again.
import type { FrameEvent, PayloadMode } from '../bridge/types';
import { decodeText, hexText, isTextLike } from '../frames/render';

export type HistoryDirection = 'tx' | 'rx';

export interface HistoryEntry {
  id: string;
  ts: string;
  mode: PayloadMode;
  payload: string;
  count: number;
  direction: HistoryDirection;
}

export const historyKey = 'quillmoor.sends';
export const historyCap = 200;

function clockText(now: Date): string {
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(now.getHours())}:${two(now.getMinutes())}:${two(now.getSeconds())}`;
}

function drawId(now: Date): string {
  return now.getTime().toString(36) + Math.floor(Math.random() * 1000).toString(36);
}

// Ids are the list's keys: a batch of received frames makes many entries in one millisecond, where
// the random part alone would repeat, so an id already listed is drawn again.
function freshId(taken: ReadonlySet<string>, now: Date): string {
  for (let i = 0; i < 8; i++) {
    const id = drawId(now);
    if (!taken.has(id)) return id;
  }
  let n = 0;
  const base = drawId(now);
  while (taken.has(`${base}-${n}`)) n++;
  return `${base}-${n}`;
}

export interface HistoryItem {
  mode: PayloadMode;
  payload: string;
}

// Records several payloads as if added one after another, copying the list once.
export function addHistoryMany(
  history: readonly HistoryEntry[],
  items: readonly HistoryItem[],
  direction: HistoryDirection = 'tx',
  now: Date = new Date(),
): HistoryEntry[] {
  const ts = clockText(now);
  // New entries, oldest first; the newest entry is the last of them, else the list's first.
  const added: HistoryEntry[] = [];
  let first: HistoryEntry | undefined = history[0];
  const ids = new Set(history.map((e) => e.id));
  let changed = false;
  for (const { mode, payload } of items) {
    if (payload.trim() === '') continue;
    changed = true;
    const newest = added.length > 0 ? added[added.length - 1] : first;
    if (newest && newest.payload === payload && newest.mode === mode && newest.direction === direction) {
      const merged = { ...newest, ts, count: newest.count + 1 };
      if (added.length > 0) added[added.length - 1] = merged;
      else first = merged;
      continue;
    }
    const id = freshId(ids, now);
    ids.add(id);
    added.push({ id, ts, mode, payload, count: 1, direction });
  }
  if (!changed) return history as HistoryEntry[];
  const out = added.reverse().slice(0, historyCap);
  for (let i = 0; i < history.length && out.length < historyCap; i++)
    out.push(i === 0 ? first! : history[i]!);
  return out;
}

export function addHistory(
  history: readonly HistoryEntry[],
  mode: PayloadMode,
  payload: string,
  direction: HistoryDirection = 'tx',
  now: Date = new Date(),
): HistoryEntry[] {
  return addHistoryMany(history, [{ mode, payload }], direction, now);
}

type FrameContent = Pick<FrameEvent, 'direction' | 'bytes' | 'text'>;

export function historyEntryOf(frame: FrameContent): HistoryItem | null {
  if (frame.direction !== 'rx') return null;
  if (frame.bytes.length === 0) {
    const text = frame.text?.trim() ?? '';
    return text === '' ? null : { mode: 'ascii', payload: text };
  }
  if (isTextLike(frame.bytes)) return { mode: 'ascii', payload: decodeText(frame.bytes) };
  return { mode: 'hex', payload: hexText(frame.bytes) };
}

// Stored entries are checked one by one; a bad one is dropped and the others kept.
export function readHistory(stored: unknown, now: Date = new Date()): HistoryEntry[] {
  if (!Array.isArray(stored)) return [];
  const out: HistoryEntry[] = [];
  const ids = new Set<string>();
  for (const item of stored as unknown[]) {
    if (typeof item !== 'object' || item === null) continue;
    const e = item as Record<string, unknown>;
    if (typeof e.payload !== 'string') continue;
    if (e.mode !== 'hex' && e.mode !== 'ascii') continue;
    let id = typeof e.id === 'string' && e.id !== '' ? e.id : now.getTime().toString(36);
    if (ids.has(id)) id = freshId(ids, now);
    ids.add(id);
    out.push({
      id,
      ts: typeof e.ts === 'string' ? e.ts : '',
      mode: e.mode,
      payload: e.payload,
      count: typeof e.count === 'number' ? e.count : 1,
      direction: e.direction === 'rx' ? 'rx' : 'tx',
    });
  }
  return out;
}

export function searchHistory(history: readonly HistoryEntry[], search: string): HistoryEntry[] {
  const needle = search.trim().toLowerCase();
  if (needle === '') return history as HistoryEntry[];
  return history.filter((e) => e.payload.toLowerCase().includes(needle) || e.mode.includes(needle));
}
