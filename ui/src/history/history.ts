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
  // The payload is a backend text (a received frame without bytes): it is shown translated, as
  // the log shows it, and kept and put back as it came.
  fromText?: true;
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
  fromText?: true;
}

// What a batch reads its payloads through: the item at a position, or null for a frame that
// gives none. Only the newest items that can stay in the list are ever asked for.
export type ItemAt = (index: number) => HistoryItem | null;

// Whether an item gives an entry at all: a frame without payload, or one of white space only,
// gives none.
export function givesPayload(item: HistoryItem | null): item is HistoryItem {
  return item !== null && item.payload.trim() !== '';
}

// Payloads taken together: how many, how each is read, and when they were taken.
export interface HistoryBatch {
  count: number;
  itemAt: ItemAt;
  at: Date;
}

interface Run {
  mode: PayloadMode;
  payload: string;
  fromText: boolean;
  count: number;
  // When the batches holding its newest and its oldest payload were taken.
  newest: Date;
  oldest: Date;
}

// A backend text and received bytes that read the same are told apart: only the text is shown
// translated.
type Recorded = Pick<HistoryItem, 'mode' | 'payload'> & { fromText?: boolean };
function sameItem(a: Recorded, b: Recorded): boolean {
  return a.payload === b.payload && a.mode === b.mode && (a.fromText === true) === (b.fromText === true);
}

// Records the batches, oldest first, as if each were added in turn when it was taken: an entry's
// time is that of the last batch that recorded it, and a new entry's id is drawn at the time of
// the batch that made it. They are read from the newest end: once they hold more distinct runs
// than the list keeps, the older ones would only fall off again, so they are never looked at.
// Entries the batches leave alone keep their objects, and so their ids and keys; batches that
// only repeat the newest entry change that one entry.
export function addHistoryBatches(
  history: readonly HistoryEntry[],
  batches: readonly HistoryBatch[],
  direction: HistoryDirection = 'tx',
): HistoryEntry[] {
  // Runs of equal payloads, newest first; a run goes on across the edge of two batches.
  const runs: Run[] = [];
  let reachedStart = true;
  read: for (let b = batches.length - 1; b >= 0; b--) {
    const { count, itemAt, at } = batches[b]!;
    for (let i = count - 1; i >= 0; i--) {
      const item = itemAt(i);
      if (!givesPayload(item)) continue;
      const run = runs[runs.length - 1];
      if (run && sameItem(run, item)) {
        run.count++;
        run.oldest = at;
        continue;
      }
      if (runs.length === historyCap) {
        reachedStart = false;
        break read;
      }
      runs.push({ mode: item.mode, payload: item.payload, fromText: item.fromText === true, count: 1, newest: at, oldest: at });
    }
  }
  if (runs.length === 0) return history as HistoryEntry[];
  // Most runs share their batch's time: its text is made once per batch, not per entry.
  let textAt: Date | null = null;
  let text = '';
  const ts = (at: Date) => {
    if (at !== textAt) {
      textAt = at;
      text = clockText(at);
    }
    return text;
  };
  // The oldest run continues the newest entry when nothing older in the batches stood between.
  const oldest = runs[runs.length - 1]!;
  const first = history[0];
  let merged: HistoryEntry | null = null;
  if (reachedStart && first && sameItem(first, oldest) && first.direction === direction) {
    merged = { ...first, ts: ts(oldest.newest), count: first.count + oldest.count };
    runs.pop();
  }
  const ids = new Set(history.map((e) => e.id));
  const out: HistoryEntry[] = [];
  for (const run of runs) {
    const id = freshId(ids, run.oldest);
    ids.add(id);
    const entry: HistoryEntry = { id, ts: ts(run.newest), mode: run.mode, payload: run.payload, count: run.count, direction };
    if (run.fromText) entry.fromText = true;
    out.push(entry);
  }
  for (let i = 0; i < history.length && out.length < historyCap; i++) out.push(i === 0 && merged ? merged : history[i]!);
  return out;
}

// Records `count` payloads as if added one after another, oldest first (one batch taken now).
export function addHistoryFrom(
  history: readonly HistoryEntry[],
  count: number,
  itemAt: ItemAt,
  direction: HistoryDirection = 'tx',
  now: Date = new Date(),
): HistoryEntry[] {
  return addHistoryBatches(history, [{ count, itemAt, at: now }], direction);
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
    return text === '' ? null : { mode: 'ascii', payload: text, fromText: true };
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
    const entry: HistoryEntry = {
      id,
      ts: typeof e.ts === 'string' ? e.ts : '',
      mode: e.mode,
      payload: e.payload,
      count: typeof e.count === 'number' ? e.count : 1,
      direction: e.direction === 'rx' ? 'rx' : 'tx',
    };
    if (e.fromText === true) entry.fromText = true;
    out.push(entry);
  }
  return out;
}

export function searchHistory(history: readonly HistoryEntry[], search: string): HistoryEntry[] {
  const needle = search.trim().toLowerCase();
  if (needle === '') return history as HistoryEntry[];
  return history.filter((e) => e.payload.toLowerCase().includes(needle) || e.mode.includes(needle));
}
