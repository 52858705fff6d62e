import { afterEach, describe, expect, test, vi } from 'vitest';

import { checkPollDevice } from './poll';
import {
  newDeviceId,
  newPollDevice,
  pollSetupFor,
  quantityLimit,
  setupFileText,
  setupNumber,
  validatePollDevice,
  validatePollSetup,
  type PollDevice,
} from './setup';

afterEach(() => {
  vi.restoreAllMocks();
});

const device = (fields: Record<string, unknown>) => ({ id: 'a', fn: 3, ...fields });
const clean = (fields: Record<string, unknown>) => validatePollDevice(device(fields), new Set());

describe('setupNumber', () => {
  test.each<[unknown, number]>([
    [7, 7],
    [2.5, 3],
    [-2.5, -2],
    [2.4999, 2],
    ['3', 3],
    [' 0x10 ', 16],
    ['', 0],
    ['1e2', 100],
    [300, 255],
    [-500, -100],
    [-0.4, 0],
    [true, 1],
    [null, 1],
    [undefined, 1],
    [[5], 1],
    ['5 apples', 1],
    [Infinity, 1],
    ['Infinity', 1],
    [NaN, 1],
  ])('%j reads as %j in -100..255 with default 1', (value, expected) => {
    expect(Object.is(setupNumber(value, -100, 255, 1), expected)).toBe(true);
  });
});

describe('validatePollDevice', () => {
  test.each<[string, Record<string, unknown>, Partial<PollDevice>]>([
    ['fn 23 is clamped', { fn: 23 }, { fn: 4 }],
    ['fn 0 is clamped', { fn: 0 }, { fn: 1 }],
    ['fn as text', { fn: '3' }, { fn: 3 }],
    ['slave above range', { slave: 300 }, { slave: 255 }],
    ['slave of the wrong type', { slave: true }, { slave: 1 }],
    ['quantity beyond the register limit', { quantity: 2000 }, { quantity: 125 }],
    ['quantity for coils', { fn: 1, quantity: 2000 }, { quantity: 2000 }],
    ['quantity fraction', { quantity: 2.5 }, { quantity: 3 }],
    ['quantity missing', {}, { quantity: 10 }],
    ['negative address', { address: -5 }, { address: 0 }],
    ['scan below the floor', { scanMs: 10 }, { scanMs: 50 }],
    ['scan as an empty text', { scanMs: '' }, { scanMs: 50 }],
    ['display differing in case', { display: 'Float' }, { display: 'unsigned' }],
    ['order in lower case', { order: 'cdab' }, { order: 'ABCD' }],
    ['kept display and order', { display: 'double', order: 'CDAB' }, { display: 'double', order: 'CDAB' }],
    ['base1 as text', { base1: 'true' }, { base1: false }],
    ['base1 exactly true', { base1: true }, { base1: true }],
    ['polling as 0', { polling: 0 }, { polling: true }],
    ['polling exactly false', { polling: false }, { polling: false }],
    ['name cut, not trimmed', { name: ' ' + 'n'.repeat(45) }, { name: ' ' + 'n'.repeat(39) }],
    ['name of the wrong type', { name: 5 }, { name: '' }],
    ['id trimmed', { id: '  pump  ' }, { id: 'pump' }],
    ['id cut to 40', { id: 'x'.repeat(50) }, { id: 'x'.repeat(40) }],
    [
      'alias keys read as numbers and made canonical',
      { aliases: { '0x10': 'flow', '1.5': 'half', '3': 4, '007': 'seven', '65536': 'far', '2': 'a'.repeat(41) } },
      { aliases: { '2': 'a'.repeat(40), '7': 'seven', '16': 'flow' } },
    ],
    ['blank alias keys are dropped', { aliases: { '': 'zero?', '  ': 'blank', '0': 'zero' } }, { aliases: { '0': 'zero' } }],
    ['the canonical key wins a collision', { aliases: { '0x10': 'hex', '16': 'canon', '016': 'padded' } }, { aliases: { '16': 'canon' } }],
    ['aliases not an object', { aliases: 'x' }, { aliases: {} }],
    ['aliases an array', { aliases: ['a', 'b'] }, { aliases: {} }],
    [
      'formats equal to display or unknown are dropped',
      { display: 'unsigned', formats: { '2': 'float', '4': 'unsigned', '6': 'Float', ' ': 'long', '0x8': 'double' } },
      { formats: { '2': 'float', '8': 'double' } },
    ],
  ])('%s', (_, fields, expected) => {
    expect(clean(fields)).toMatchObject(expected);
  });

  test.each<[string, unknown]>([
    ['fn a text that is no number', device({ fn: 'three' })],
    ['fn null', device({ fn: null })],
    ['fn missing', { id: 'a' }],
    ['an array', [3]],
    ['a number', 3],
    ['null', null],
  ])('refuses %s', (_, value) => {
    expect(validatePollDevice(value, new Set())).toBeNull();
  });

  test('writes its keys in the saved order and drops others', () => {
    const cleaned = clean({ extra: 1, slave: 2 });
    expect(Object.keys(cleaned!)).toEqual([
      'id', 'name', 'slave', 'fn', 'address', 'quantity', 'scanMs', 'display', 'order', 'base1', 'polling', 'aliases', 'formats',
    ]);
  });
});

// Each read function's limit, where it is applied: a loaded device is clamped to it and the
// panel's check refuses one more.
describe('the quantity limit', () => {
  test.each([
    [1, 2000],
    [2, 2000],
    [3, 125],
    [4, 125],
  ])('of function %i is %i', (fn, limit) => {
    expect(quantityLimit(fn)).toBe(limit);
    expect(clean({ fn, quantity: limit })!.quantity).toBe(limit);
    expect(clean({ fn, quantity: limit + 1 })!.quantity).toBe(limit);
    const loaded = newPollDevice(1);
    expect(checkPollDevice({ ...loaded, fn, quantity: limit })).toBeNull();
    expect(checkPollDevice({ ...loaded, fn, quantity: limit + 1 })).toBe('qtyRange');
  });
});

describe('validatePollSetup', () => {
  const polls = (n: number) => Array.from({ length: n }, (_, i) => ({ id: `d${i}`, fn: 3 }));

  test.each<[string, unknown]>([
    ['version as text', { version: '1', polls: polls(1) }],
    ['version 2', { version: 2, polls: polls(1) }],
    ['no polls', { version: 1, polls: [] }],
    ['33 devices', { version: 1, polls: polls(33) }],
    ['polls not an array', { version: 1, polls: { a: 1 } }],
    ['one bad device among good ones', { version: 1, polls: [...polls(3), { id: 'x', fn: null }] }],
    ['an array', [1]],
    ['a text', '{"version":1}'],
    ['null', null],
  ])('refuses %s', (_, value) => {
    expect(validatePollSetup(value)).toBeNull();
  });

  test('accepts 32 devices and keeps their order', () => {
    const setup = validatePollSetup({ version: 1, polls: polls(32) });
    expect(setup!.polls.map((d) => d.id)).toEqual(polls(32).map((d) => d.id));
  });

  test.each<[unknown, boolean]>([
    [true, true],
    ['true', false],
    [1, false],
    [undefined, false],
  ])('log %j loads as %j', (log, expected) => {
    expect(validatePollSetup({ version: 1, log, polls: polls(1) })!.log).toBe(expected);
  });

  test('a repeated, blank or missing id gets a new one, never a taken one', () => {
    // A frozen clock and random source make every drawn id alike until the draw changes.
    vi.spyOn(Date, 'now').mockReturnValue(1_700_000_000_000);
    const draws = [0.5, 0.5, 0.5, 0.25, 0.25, 0.75];
    vi.spyOn(Math, 'random').mockImplementation(() => draws.shift() ?? Math.random());
    const setup = validatePollSetup({
      version: 1,
      polls: [{ id: 'same', fn: 3 }, { id: 'same', fn: 3 }, { id: '   ', fn: 3 }, { fn: 3 }],
    });
    const ids = setup!.polls.map((d) => d.id);
    expect(ids[0]).toBe('same');
    expect(new Set(ids).size).toBe(4);
  });

  test('32 imported devices without ids stay 32 devices', () => {
    vi.spyOn(Date, 'now').mockReturnValue(1_700_000_000_000);
    // Every random part comes twice in a row, so each device's first draw is the last one's id.
    let calls = 0;
    vi.spyOn(Math, 'random').mockImplementation(() => Math.floor(calls++ / 2) / 1000);
    const setup = validatePollSetup({ version: 1, polls: Array.from({ length: 32 }, () => ({ fn: 3 })) });
    expect(new Set(setup!.polls.map((d) => d.id)).size).toBe(32);
  });

  test('a saved file read back gives the same setup', () => {
    const setup = validatePollSetup({
      version: 1,
      log: true,
      polls: [
        { id: 'p', name: 'Pump ä "1"', slave: 7, fn: 4, address: 100, quantity: 12, scanMs: 250, display: 'float', order: 'DCBA', base1: true, polling: false, aliases: { '100': 'flow' }, formats: { '102': 'long' } },
        { id: 'q', fn: 1 },
      ],
    })!;
    expect(validatePollSetup(JSON.parse(setupFileText(setup)))).toEqual(setup);
  });

  test('fractions let through by a number field come back rounded and clamped', () => {
    const held = { version: 1, log: false, polls: [{ ...newPollDevice(1), address: 2.5, quantity: 130.2, scanMs: 49.6 }] };
    const back = validatePollSetup(JSON.parse(JSON.stringify(held, null, 2)))!;
    expect(back.polls[0]).toMatchObject({ address: 3, quantity: 125, scanMs: 50 });
  });
});

describe('the saved file', () => {
  test('is the setup as held, two-space indented, non-ASCII as it is', () => {
    const text = setupFileText({
      version: 1,
      log: false,
      polls: [
        {
          id: 'd1', name: 'Tank "A" \u00e9\n', slave: 1, fn: 3, address: 0, quantity: 10, scanMs: 1000,
          display: 'unsigned', order: 'ABCD', base1: false, polling: true, aliases: { '2': 'level', '10': 'temp' }, formats: {},
        },
      ],
    });
    expect(text).toBe(
      [
        '{',
        '  "version": 1,',
        '  "log": false,',
        '  "polls": [',
        '    {',
        '      "id": "d1",',
        '      "name": "Tank \\"A\\" \u00e9\\n",',
        '      "slave": 1,',
        '      "fn": 3,',
        '      "address": 0,',
        '      "quantity": 10,',
        '      "scanMs": 1000,',
        '      "display": "unsigned",',
        '      "order": "ABCD",',
        '      "base1": false,',
        '      "polling": true,',
        '      "aliases": {',
        '        "2": "level",',
        '        "10": "temp"',
        '      },',
        '      "formats": {}',
        '    }',
        '  ]',
        '}',
      ].join('\n'),
    );
  });
});

describe('new devices and setups', () => {
  test('a device id is d, the time and a random part in base 36', () => {
    vi.spyOn(Date, 'now').mockReturnValue(1_700_000_000_000);
    vi.spyOn(Math, 'random').mockReturnValue(0.999);
    expect(newDeviceId()).toBe('d' + (1_700_000_000_000).toString(36) + (999).toString(36));
  });

  test('a new device takes the slave as a setup number', () => {
    expect(newPollDevice(300).slave).toBe(255);
    expect(newPollDevice('x').slave).toBe(1);
    expect(newPollDevice(17)).toMatchObject({
      name: '', slave: 17, fn: 3, address: 0, quantity: 10, scanMs: 1000, display: 'unsigned', order: 'ABCD',
      base1: false, polling: true, aliases: {}, formats: {},
    });
  });

  test('pollSetupFor cleans a stored setup, or makes one for the slave', () => {
    expect(pollSetupFor({ version: 1, log: true, polls: [{ id: 'k', fn: '2' }] }, 9)).toMatchObject({
      log: true, polls: [{ id: 'k', fn: 2, slave: 1 }],
    });
    for (const stored of [null, undefined, { version: 2, polls: [{ fn: 3 }] }]) {
      const setup = pollSetupFor(stored, 9);
      expect(setup).toMatchObject({ version: 1, log: false, polls: [{ slave: 9 }] });
      expect(setup.polls).toHaveLength(1);
    }
  });
});
