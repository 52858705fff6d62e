// The page's one send history: what was sent and received, newest first, repeats of the newest
// entry counted instead of listed again.
import type { FrameEvent, PayloadMode } from '../bridge/types';
import { hexText, readText } from '../frames/render';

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

// What a batch reads its payloads through: the item at a position, or null for a frame that
// gives none. Only the newest items that can stay in the list are ever asked for.
export type ItemAt = (index: number) => HistoryItem | null;

interface Run {
  mode: PayloadMode;
  payload: string;
  count: number;
}

// Records `count` payloads as if added one after another, oldest first. The batch is read from
// its newest end: once it holds more distinct runs than the list keeps, the older ones would
// only fall off again, so they are never looked at. Entries the batch leaves alone keep their
// objects, and so their ids and keys; a batch that only repeats the newest entry changes that
// one entry.
export function addHistoryFrom(
  history: readonly HistoryEntry[],
  count: number,
  itemAt: ItemAt,
  direction: HistoryDirection = 'tx',
  now: Date = new Date(),
): HistoryEntry[] {
  // Runs of equal payloads, newest first.
  const runs: Run[] = [];
  let reachedStart = true;
  for (let i = count - 1; i >= 0; i--) {
    const item = itemAt(i);
    if (!item || item.payload.trim() === '') continue;
    const run = runs[runs.length - 1];
    if (run && run.payload === item.payload && run.mode === item.mode) {
      run.count++;
      continue;
    }
    if (runs.length === historyCap) {
      reachedStart = false;
      break;
    }
    runs.push({ mode: item.mode, payload: item.payload, count: 1 });
  }
  if (runs.length === 0) return history as HistoryEntry[];
  const ts = clockText(now);
  // The oldest run continues the newest entry when nothing older in the batch stood between.
  const oldest = runs[runs.length - 1]!;
  const first = history[0];
  let merged: HistoryEntry | null = null;
  if (reachedStart && first && first.payload === oldest.payload && first.mode === oldest.mode && first.direction === direction) {
    merged = { ...first, ts, count: first.count + oldest.count };
    runs.pop();
  }
  const ids = new Set(history.map((e) => e.id));
  const out: HistoryEntry[] = [];
  for (const run of runs) {
    const id = freshId(ids, now);
    ids.add(id);
    out.push({ id, ts, mode: run.mode, payload: run.payload, count: run.count, direction });
  }
  for (let i = 0; i < history.length && out.length < historyCap; i++) out.push(i === 0 && merged ? merged : history[i]!);
  return out;
}

export function addHistoryMany(
  history: readonly HistoryEntry[],
  items: readonly HistoryItem[],
  direction: HistoryDirection = 'tx',
  now: Date = new Date(),
): HistoryEntry[] {
  return addHistoryFrom(history, items.length, (i) => items[i] ?? null, direction, now);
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
  const decoded = readText(frame.bytes);
  if (decoded.textLike) return { mode: 'ascii', payload: decoded.text };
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
