// What the poll panel derives from a device and its last read: the request key, the check, the
// rows of the value table with their values, and the recording of a read's outcome.

import { decodeRegisters, isValueFormat, NO_VALUE, registerWidth, type ValueFormat } from './formats';
import { quantityLimit, type PollDevice } from './setup';

export function zeroStart(device: PollDevice): number {
  return device.base1 ? device.address - 1 : device.address;
}

export function pollKey(device: PollDevice): string {
  return [device.slave, device.fn, zeroStart(device), device.quantity].join(':');
}

// The request key with everything that changes how values are shown.
export function valueKey(device: PollDevice): string {
  return JSON.stringify([pollKey(device), device.display, device.order, device.formats]);
}

export type CheckKey = 'addrBaseLow' | 'addrRange' | 'qtyRange' | 'addrSpan';

export function checkPollDevice(device: PollDevice): CheckKey | null {
  const s = zeroStart(device);
  if (device.base1 && s < 0) return 'addrBaseLow';
  if (s < 0 || s > 65535) return 'addrRange';
  if (device.quantity < 1 || device.quantity > quantityLimit(device.fn)) return 'qtyRange';
  if (s + device.quantity - 1 > 65535) return 'addrSpan';
  return null;
}

export function isRegisterFunction(fn: number): boolean {
  return fn === 3 || fn === 4;
}

export interface PollRow {
  address: number; // zero-based
  format: ValueFormat;
  width: number;
  // Registers left over at the end that do not fill the row's format; 0 for a complete row.
  remainder: number;
}

export function rowFormat(device: PollDevice, address: number): ValueFormat {
  const format = Object.hasOwn(device.formats, String(address)) ? device.formats[String(address)] : undefined;
  return isValueFormat(format) ? format : device.display;
}

export function pollRows(device: PollDevice): PollRow[] {
  const s = zeroStart(device);
  const rows: PollRow[] = [];
  if (!isRegisterFunction(device.fn)) {
    for (let r = 0; r < device.quantity; r++) rows.push({ address: s + r, format: 'unsigned', width: 1, remainder: 0 });
    return rows;
  }
  for (let r = 0; r < device.quantity; ) {
    const format = rowFormat(device, s + r);
    const width = registerWidth(format);
    const left = device.quantity - r;
    if (left < width) {
      rows.push({ address: s + r, format, width, remainder: left });
      break;
    }
    rows.push({ address: s + r, format, width, remainder: 0 });
    r += width;
  }
  return rows;
}

export interface ReadData {
  bits: boolean[] | null;
  registers: number[] | null;
}

export function pollValues(device: PollDevice, rows: readonly PollRow[], data: ReadData | null): string[] {
  const s = zeroStart(device);
  if (!isRegisterFunction(device.fn)) {
    return rows.map((row) => {
      const bit = data?.bits?.[row.address - s];
      return bit === undefined ? NO_VALUE : bit ? '1' : '0';
    });
  }
  const registers = data?.registers;
  return rows.map((row) => {
    if (row.remainder > 0 || !registers) return NO_VALUE;
    const offset = row.address - s;
    return decodeRegisters(registers.slice(offset, offset + row.width), row.format, device.order);
  });
}

// The width of every complete row when they all share one, else 0.
export function rowStride(rows: readonly PollRow[]): number {
  const complete = rows.filter((row) => row.remainder === 0);
  const width = complete[0]?.width ?? 0;
  return complete.every((row) => row.width === width) ? width : 0;
}

export function hasWideRow(device: PollDevice, rows: readonly PollRow[]): boolean {
  return isRegisterFunction(device.fn) && rows.some((row) => row.width > 1);
}

export interface PollResult {
  key: string;
  bits: boolean[] | null;
  registers: number[] | null;
  tx: number;
  err: number;
  ms: number;
  error: string;
  changed: ReadonlySet<number>;
}

export type ReadOutcome =
  | { ok: true; bits: boolean[] | null; registers: number[] | null; ms: number }
  | { ok: false; error: string };

// A device's last successful read: its values are worked out only when a later read of the
// device asks for them to mark what changed, and only once.
interface LastValues {
  valueKey: string;
  values: () => ReadonlyMap<number, string>;
}

// Everything the panel learns from its reads, replaced whole on each outcome.
export interface PollState {
  results: ReadonlyMap<string, PollResult>;
  last: ReadonlyMap<string, LastValues>;
}

export const emptyPollState: PollState = { results: new Map(), last: new Map() };

// The result of a device only while it was read with the device's current request key.
export function currentResult(state: PollState, device: PollDevice): PollResult | undefined {
  const result = state.results.get(device.id);
  return result && result.key === pollKey(device) ? result : undefined;
}

// One set for every result that marks nothing, so that a table shown with it stays as drawn.
export const NOTHING_CHANGED: ReadonlySet<number> = new Set();

function sameList<T>(a: readonly T[] | null, b: readonly T[] | null): boolean {
  if (a === b) return true;
  if (a === null || b === null || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

function once<T>(make: () => T): () => T {
  let made: { value: T } | null = null;
  return () => (made ??= { value: make() }).value;
}

// The values of the table as a read showed them, by zero-based address.
function valuesOf(device: PollDevice, data: ReadData): () => ReadonlyMap<number, string> {
  return once(() => {
    const rows = pollRows(device);
    const values = pollValues(device, rows, data);
    return new Map(rows.map((row, i) => [row.address, values[i] ?? NO_VALUE]));
  });
}

// An answer costs no decoding by itself: a device's values are decoded when its table is drawn,
// and its change marking is worked out the first time it is asked for (the device as it was
// read stands for it).
export function recordOutcome(state: PollState, device: PollDevice, key: string, outcome: ReadOutcome): PollState {
  const previous = state.results.get(device.id);
  const results = new Map(state.results);
  const currentValueKey = valueKey(device);
  const before = state.last.get(device.id);
  // A device mostly answers what it answered last time. Such an answer keeps the bits and
  // registers already held, and the values recorded with them, so that nothing shown is worked
  // out again and the new arrays are let go while they are young.
  if (
    outcome.ok &&
    previous?.key === key &&
    before?.valueKey === currentValueKey &&
    sameList(previous.bits, outcome.bits) &&
    sameList(previous.registers, outcome.registers)
  ) {
    results.set(device.id, {
      key,
      bits: previous.bits,
      registers: previous.registers,
      tx: previous.tx + 1,
      err: previous.err,
      ms: outcome.ms,
      error: '',
      changed: NOTHING_CHANGED,
    });
    return { results, last: state.last };
  }
  if (!outcome.ok) {
    const kept = previous && previous.key === key ? previous : null;
    results.set(device.id, {
      key,
      bits: kept ? kept.bits : null,
      registers: kept ? kept.registers : null,
      tx: (previous?.tx ?? 0) + 1,
      err: (previous?.err ?? 0) + 1,
      ms: previous?.ms ?? 0,
      error: outcome.error,
      changed: NOTHING_CHANGED,
    });
    return { results, last: state.last };
  }
  const values = valuesOf(device, outcome);
  const changedSet = once(() => {
    if (!before || before.valueKey !== currentValueKey) return NOTHING_CHANGED;
    const changed = new Set<number>();
    const old = before.values();
    for (const [address, now] of values()) {
      const was = old.get(address);
      if (was !== undefined && was !== NO_VALUE && now !== NO_VALUE && was !== now) changed.add(address);
    }
    return changed.size === 0 ? NOTHING_CHANGED : changed;
  });
  const last = new Map(state.last);
  last.set(device.id, { valueKey: currentValueKey, values });
  results.set(device.id, {
    key,
    bits: outcome.bits,
    registers: outcome.registers,
    tx: (previous?.tx ?? 0) + 1,
    err: previous?.err ?? 0,
    ms: outcome.ms,
    error: '',
    get changed() {
      return changedSet();
    },
  });
  return { results, last };
}
