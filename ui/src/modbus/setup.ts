// The poll setup of a Modbus tab as data: the new device, and the cleaning of a setup that comes
// from outside (a file or a profile), which is unknown until checked here.

import { isValueFormat, isWordOrder, readNumber, type ValueFormat, type WordOrder } from './formats';

export interface PollDevice {
  id: string;
  name: string;
  slave: number;
  fn: number;
  address: number;
  quantity: number;
  scanMs: number;
  display: ValueFormat;
  order: WordOrder;
  base1: boolean;
  polling: boolean;
  aliases: Record<string, string>;
  formats: Record<string, ValueFormat>;
}

export interface PollSetup {
  version: 1;
  log: boolean;
  polls: PollDevice[];
}

export const MAX_DEVICES = 32;
export const TEXT_LIMIT = 40;

// A whole number within min..max; anything that reads as no finite number gives the fallback.
export function setupNumber(value: unknown, min: number, max: number, fallback: number): number {
  const x = typeof value === 'number' ? value : typeof value === 'string' ? readNumber(value) : NaN;
  if (!Number.isFinite(x)) return fallback;
  return Math.min(max, Math.max(min, Math.round(x))) + 0;
}

function drawDeviceId(): string {
  return 'd' + Date.now().toString(36) + Math.floor(Math.random() * 1000).toString(36);
}

// Drawn again until it is none of the taken ids: devices made within one millisecond share the
// time part, and 32 of them must never collide.
export function newDeviceId(taken: ReadonlySet<string> = new Set()): string {
  let id = drawDeviceId();
  while (taken.has(id)) id = drawDeviceId();
  return id;
}

export function quantityLimit(fn: number): number {
  return fn === 1 || fn === 2 ? 2000 : 125;
}

export function newPollDevice(slave: unknown, taken?: ReadonlySet<string>): PollDevice {
  return {
    id: newDeviceId(taken),
    name: '',
    slave: setupNumber(slave, 0, 255, 1),
    fn: 3,
    address: 0,
    quantity: 10,
    scanMs: 1000,
    display: 'unsigned',
    order: 'ABCD',
    base1: false,
    polling: true,
    aliases: {},
    formats: {},
  };
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null;
}

// The canonical address of an alias or format key, or null when the key names none. A blank key
// would read as 0 and is no address.
function addressKey(key: string): string | null {
  if (key.trim() === '') return null;
  const n = readNumber(key);
  return Number.isInteger(n) && n >= 0 && n <= 65535 ? String(n + 0) : null;
}

// Keeps the entries whose key names an address and whose value `keep` accepts, under the
// canonical key; where two keys name one address, the one already written canonically wins.
function cleanAddressMap<T>(
  value: unknown,
  keep: (entry: unknown) => T | undefined,
): Record<string, T> {
  const result: Record<string, T> = {};
  if (!isObject(value) || Array.isArray(value)) return result;
  const canonical = new Set<string>();
  for (const [key, entry] of Object.entries(value)) {
    const address = addressKey(key);
    if (address === null) continue;
    const kept = keep(entry);
    if (kept === undefined) continue;
    const isCanonical = key === address;
    if (Object.hasOwn(result, address) && (canonical.has(address) || !isCanonical)) continue;
    result[address] = kept;
    if (isCanonical) canonical.add(address);
  }
  return result;
}

export function validatePollDevice(value: unknown, taken: Set<string>): PollDevice | null {
  if (!isObject(value)) return null;
  const fn = setupNumber(value.fn, 1, 4, 0);
  if (fn < 1 || fn > 4) return null;
  const display = isValueFormat(value.display) ? value.display : 'unsigned';
  const order = isWordOrder(value.order) ? value.order : 'ABCD';
  let id = typeof value.id === 'string' && value.id.trim() !== '' ? value.id.trim().slice(0, TEXT_LIMIT) : '';
  if (id === '' || taken.has(id)) id = newDeviceId(taken);
  taken.add(id);
  const aliases = cleanAddressMap(value.aliases, (text) =>
    typeof text === 'string' ? text.slice(0, TEXT_LIMIT) : undefined,
  );
  const formats = cleanAddressMap(value.formats, (format) =>
    isValueFormat(format) && format !== display ? format : undefined,
  );
  return {
    id,
    name: typeof value.name === 'string' ? value.name.slice(0, TEXT_LIMIT) : '',
    slave: setupNumber(value.slave, 0, 255, 1),
    fn,
    address: setupNumber(value.address, 0, 65535, 0),
    quantity: setupNumber(value.quantity, 1, quantityLimit(fn), 10),
    scanMs: setupNumber(value.scanMs, 50, 60000, 1000),
    display,
    order,
    base1: value.base1 === true,
    polling: value.polling !== false,
    aliases,
    formats,
  };
}

export function validatePollSetup(value: unknown): PollSetup | null {
  if (!isObject(value) || Array.isArray(value)) return null;
  const polls = value.polls;
  if (value.version !== 1 || !Array.isArray(polls)) return null;
  if (polls.length < 1 || polls.length > MAX_DEVICES) return null;
  const taken = new Set<string>();
  const devices: PollDevice[] = [];
  for (const entry of polls) {
    const device = validatePollDevice(entry, taken);
    if (device === null) return null;
    devices.push(device);
  }
  return { version: 1, log: value.log === true, polls: devices };
}

export function pollSetupFor(stored: unknown, slave: unknown): PollSetup {
  return validatePollSetup(stored) ?? { version: 1, log: false, polls: [newPollDevice(slave)] };
}

// The saved file's text: the setup as it is held, two-space indented.
export function setupFileText(setup: PollSetup): string {
  return JSON.stringify(setup, null, 2);
}
