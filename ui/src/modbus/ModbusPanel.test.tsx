import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { StrictMode, useState } from 'react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

import type { ModbusReadResult } from '../bridge/types';
import { I18nProvider } from '../i18n/I18nProvider';
import { ModbusPanel, OUTCOME_BATCH_MS } from './ModbusPanel';
import type { PollReadParams, PollWriteParams } from './PollDialog';
import { newPollDevice, type PollDevice, type PollSetup } from './setup';

// Typing through user-event is slow on a busy machine; the default five seconds are not enough.
vi.setConfig({ testTimeout: 30_000 });

vi.mock('../bridge/framework', () => ({ setWindowTitle: vi.fn(() => Promise.resolve()) }));

// Tests of timing run on fake timers and drive the panel with plain events (Testing Library's
// waits cannot run on fake timers); the others use real timers and the user's input.
beforeEach(() => {
  vi.spyOn(navigator, 'languages', 'get').mockReturnValue(['en-US']);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const device = (fields: Partial<PollDevice>, i = 0): PollDevice => ({ ...newPollDevice(1), id: `d${i}`, ...fields });
const setupOf = (...polls: PollDevice[]): PollSetup => ({ version: 1, log: false, polls });

// What the slave holds; a read answers from it at once unless `hold` keeps the answers back.
function slave() {
  const memory = { registers: [] as number[], bits: [] as boolean[] };
  const held: (() => void)[] = [];
  const control = { hold: false };
  const onRead = vi.fn((r: PollReadParams) => {
    const answer = (): ModbusReadResult => ({
      function: r.function,
      address: r.address,
      bits: r.function <= 2 ? memory.bits.slice(r.address, r.address + r.quantity) : null,
      registers: r.function >= 3 ? memory.registers.slice(r.address, r.address + r.quantity) : null,
    });
    if (!control.hold) return Promise.resolve(answer());
    return new Promise<ModbusReadResult>((resolve) => held.push(() => resolve(answer())));
  });
  const onWrite = vi.fn((_: PollWriteParams) => Promise.resolve(null as unknown));
  return { memory, held, control, onRead, onWrite };
}

function mount(initial: PollSetup, connected = true, memory: { registers?: number[]; bits?: boolean[] } = {}) {
  const peer = slave();
  Object.assign(peer.memory, memory);
  const state = { setup: initial, connected };
  let rerender: (connected: boolean) => void = () => {};
  function Host(props: { connected: boolean }) {
    const [setup, setSetup] = useState(initial);
    state.setup = setup;
    return (
      <ModbusPanel
        connected={props.connected}
        setup={setup}
        onChange={setSetup}
        onRead={peer.onRead}
        onWrite={peer.onWrite}
      />
    );
  }
  const ui = (c: boolean) => (
    <StrictMode>
      <I18nProvider>
        <Host connected={c} />
      </I18nProvider>
    </StrictMode>
  );
  const view = render(ui(connected));
  rerender = (c) => view.rerender(ui(c));
  const user = userEvent.setup();
  return {
    ...peer,
    state,
    user,
    setConnected: rerender,
    button: (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement,
    field: (label: string) => within(document.querySelector('.poll-tools') as HTMLElement).getByLabelText(label) as HTMLInputElement,
    cells: () => [...document.querySelectorAll<HTMLInputElement>('.poll-value')],
    values: () => [...document.querySelectorAll<HTMLInputElement>('.poll-value')].map((c) => c.value),
    marked: () => [...document.querySelectorAll('.poll-table td.changed')].map((td) => td.parentElement!.firstChild!.textContent),
    status: () => document.querySelector('.poll-status')!.textContent ?? '',
    after: (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms)),
    // Real timers: until the first answer is shown.
    settle: () => waitFor(() => expect(document.querySelector<HTMLInputElement>('.poll-value')!.value).not.toBe('')),
  };
}

describe('scanning', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance', 'Date'] });
  });
  test('values are shown, and a changed value is marked until the next read', async () => {
    const p = mount(setupOf(device({ quantity: 3, scanMs: 100 })), true, { registers: [5, 6, 7] });
    await p.after(OUTCOME_BATCH_MS);
    expect(p.values()).toEqual(['5', '6', '7']);
    expect(p.status()).toContain('Tx 1');
    p.memory.registers = [5, 9, 7];
    await p.after(100);
    expect(p.values()).toEqual(['5', '9', '7']);
    expect(p.marked()).toEqual(['1']);
    await p.after(100);
    expect(p.marked()).toEqual([]);
  });

  test('two devices take turns on the line', async () => {
    const p = mount(setupOf(device({ slave: 1 }, 0), device({ slave: 2 }, 1)));
    await p.after(2500);
    expect(p.onRead.mock.calls.map(([r]) => r.slave)).toEqual([1, 2, 1, 2, 1, 2]);
    expect(p.status()).toContain('Devices on this connection are scanned in turn');
  });

  test('nothing is read while not connected; a disconnect drops the answer in flight', async () => {
    const p = mount(setupOf(device({ quantity: 1 })), false);
    await p.after(2000);
    expect(p.onRead).not.toHaveBeenCalled();
    p.memory.registers = [3];
    p.control.hold = true;
    p.setConnected(true);
    await p.after(0);
    const calls = p.onRead.mock.calls.length;
    p.setConnected(false);
    act(() => p.held.forEach((answer) => answer()));
    await p.after(3000);
    expect(p.values()).toEqual(['']);
    expect(p.onRead).toHaveBeenCalledTimes(calls);
    p.control.hold = false;
    p.setConnected(true);
    await p.after(OUTCOME_BATCH_MS);
    expect(p.values()).toEqual(['3']);
  });

  test('the answers of a device not shown are there when it is selected', async () => {
    const p = mount(setupOf(device({ slave: 1, quantity: 1 }, 0), device({ slave: 2, quantity: 2 }, 1)), true, {
      registers: [8, 9],
    });
    await p.after(2500);
    expect(p.values()).toEqual(['8']);
    act(() => fireEvent.click(document.querySelectorAll('.poll-device')[1]!));
    expect(p.values()).toEqual(['8', '9']);
    expect(p.status()).toContain('Tx 3');
  });

  test('an answer that came just before a disconnect is still counted', async () => {
    const p = mount(setupOf(device({ quantity: 1 })), true, { registers: [4] });
    await p.after(0);
    p.setConnected(false);
    await p.after(0);
    expect(p.values()).toEqual(['4']);
    expect(p.status()).toContain('Tx 1');
  });

  test('a device that fails its check is not read, and the check is shown', async () => {
    const p = mount(setupOf(device({ base1: true, address: 0 })));
    await p.after(1000);
    expect(p.onRead).not.toHaveBeenCalled();
    expect(p.status()).toContain('Address must be at least 1 when numbering starts at 1');
  });

  test('a failed read counts and shows its error in the status line and the device list', async () => {
    const p = mount(setupOf(device({ quantity: 1 })));
    p.onRead.mockImplementation(() => Promise.reject('超时'));
    p.setConnected(false);
    p.setConnected(true);
    await p.after(OUTCOME_BATCH_MS);
    expect(p.status()).toMatch(/Tx 1Err 1/);
    expect(document.querySelector('.poll-status .bad')!.textContent).toBe('Err 1');
    expect(document.querySelector('.poll-device .bad')).not.toBeNull();
  });
});

describe("buttons' enabled rules", () => {
  const many = (n: number) => Array.from({ length: n }, (_, i) => device({}, i));

  test.each<[string, PollDevice[], boolean, Record<string, boolean>]>([
    ['one device', many(1), true, { Add: true, Duplicate: true, Delete: false }],
    ['two devices', many(2), true, { Add: true, Duplicate: true, Delete: true }],
    ['32 devices', many(32), true, { Add: false, Duplicate: false, Delete: true }],
    ['holding registers, connected', [device({ fn: 3 })], true, { Pause: true, 'Mask write 22': true, 'Read/Write 23': true }],
    ['input registers, connected', [device({ fn: 4 })], true, { Pause: true, 'Mask write 22': false, 'Read/Write 23': false }],
    ['not connected', [device({ fn: 3 })], false, { Pause: false, 'Mask write 22': false, 'Read/Write 23': false }],
    ['paused', [device({ polling: false })], true, { Resume: true }],
  ])('%s', (_, polls, connected, enabled) => {
    const p = mount(setupOf(...polls), connected);
    for (const [name, on] of Object.entries(enabled)) expect([name, p.button(name).disabled]).toEqual([name, !on]);
  });

  test.each<[Partial<PollDevice>, boolean, boolean, boolean]>([
    [{ fn: 3, display: 'unsigned' }, true, false, true],
    [{ fn: 3, display: 'float' }, true, true, true],
    [{ fn: 3, display: 'unsigned', formats: { '4': 'long' } }, true, true, true],
    [{ fn: 1 }, false, false, true],
    [{ fn: 2 }, false, false, false],
    [{ fn: 4, display: 'double' }, true, true, false],
  ])('%j: display %s, word order %s, cells %s', (fields, display, order, cells) => {
    const p = mount(setupOf(device(fields)));
    expect(p.field('Default display').disabled).toBe(!display);
    expect(p.field('Word order').disabled).toBe(!order);
    expect(p.cells().every((c) => c.disabled === !cells)).toBe(true);
  });
});

describe('the device list', () => {
  test('Add appends a device for the next slave and selects it; Duplicate copies; Delete selects the first', async () => {
    const p = mount(setupOf(device({ slave: 255, name: 'Pump', aliases: { '1': 'flow' } })));
    await p.user.click(p.button('Add'));
    expect(p.state.setup.polls.map((d) => d.slave)).toEqual([255, 255]);
    expect(document.querySelector('.poll-device.active')!.textContent).toContain('Slave 255');
    await p.user.click(document.querySelectorAll<HTMLElement>('.poll-device')[0]!);
    await p.user.click(p.button('Duplicate'));
    const [first, , copy] = p.state.setup.polls;
    expect(copy).toEqual({ ...first, id: copy!.id });
    expect(copy!.id).not.toBe(first!.id);
    expect(copy!.aliases).not.toBe(first!.aliases);
    await p.user.click(p.button('Delete'));
    expect(p.state.setup.polls).toHaveLength(2);
    expect(document.querySelector('.poll-device.active')!.textContent).toContain('Pump');
  });

  test('devices show their name or slave, and the line with the two-digit function', () => {
    mount(setupOf(device({ name: '  Tank  ', slave: 4, fn: 4, address: 12 }, 0), device({ slave: 9 }, 1)));
    const buttons = [...document.querySelectorAll('.poll-device')].map((b) => [...b.children].map((c) => c.textContent));
    expect(buttons).toEqual([
      ['Tank', 'Slave 4 · 04 · 12'],
      ['Slave 9', 'Slave 9 · 03 · 0'],
    ]);
  });

  test('editor fields patch only their field and make numbers whole', async () => {
    const p = mount(setupOf(device({ quantity: 10 })));
    await p.user.selectOptions(p.field('Function'), '1');
    expect(p.state.setup.polls[0]).toMatchObject({ fn: 1, quantity: 10 });
    const quantity = p.field('Quantity');
    await p.user.clear(quantity);
    await p.user.type(quantity, '2.5');
    expect(p.state.setup.polls[0]!.quantity).toBe(3);
    await p.user.selectOptions(p.field('Function'), '3');
    await p.user.clear(quantity);
    await p.user.type(quantity, '2000');
    expect(p.state.setup.polls[0]!.quantity).toBe(125);
    expect(quantity.value).toBe('2000');
    await p.user.tab();
    expect(quantity.value).toBe('125');
  });

  test('choosing a default display drops the row formats equal to it', async () => {
    const p = mount(setupOf(device({ quantity: 6, formats: { '0': 'float', '4': 'hex' } })));
    await p.user.selectOptions(p.field('Default display'), 'hex');
    expect(p.state.setup.polls[0]).toMatchObject({ display: 'hex', formats: { '0': 'float' } });
    const selects = document.querySelectorAll<HTMLSelectElement>('.poll-format');
    await p.user.selectOptions(selects[0]!, 'hex');
    expect(p.state.setup.polls[0]!.formats).toEqual({});
  });

  test('the value column holds the widest texts of the formats its rows show', async () => {
    const p = mount(setupOf(device({ quantity: 3, formats: { '0': 'float' } })));
    const sizer = () => [...document.querySelectorAll('.poll-value-sizer > span')].map((s) => s.textContent);
    expect(sizer()).toEqual(['65535', '-0.0000012345678', '-1.2345678e-38', '-1.2345678e+38', 'NaN']);
    // The texts are no part of the header's name.
    expect(screen.getByRole('columnheader', { name: 'Value' })).toBeTruthy();
    await p.user.selectOptions(document.querySelector<HTMLSelectElement>('.poll-format')!, 'unsigned');
    expect(sizer()).toEqual(['65535']);
  });
});

describe('writing from the table', () => {
  async function typeInto(p: ReturnType<typeof mount>, row: number, text: string) {
    const cell = p.cells()[row]!;
    await p.user.click(cell);
    await p.user.clear(cell);
    await p.user.type(cell, text + '{Enter}');
  }

  test.each<[Partial<PollDevice>, number, string, PollWriteParams]>([
    [{ fn: 3, address: 10 }, 1, '1234', { slave: 1, function: 6, address: 11, coils: [], registers: [1234] }],
    [{ fn: 3, base1: true, address: 10, display: 'signed' }, 0, '-1', { slave: 1, function: 6, address: 9, coils: [], registers: [65535] }],
    [{ fn: 3, display: 'float', quantity: 4 }, 1, '1.5', { slave: 1, function: 16, address: 2, coils: [], registers: [0x3fc0, 0] }],
    [{ fn: 3, display: 'double', order: 'DCBA', quantity: 4 }, 0, '1', { slave: 1, function: 16, address: 0, coils: [], registers: [0, 0, 0, 0xf03f] }],
    [{ fn: 1, slave: 3 }, 2, '1', { slave: 3, function: 5, address: 2, coils: [true], registers: [] }],
    [{ fn: 1 }, 0, ' 0 ', { slave: 1, function: 5, address: 0, coils: [false], registers: [] }],
  ])('%j row %i typed %j', async (fields, row, text, request) => {
    const p = mount(setupOf(device(fields)), true, { registers: Array(20).fill(7), bits: [true, true, false] });
    await p.settle();
    await typeInto(p, row, text);
    expect(p.onWrite.mock.calls).toEqual([[request]]);
  });

  test.each<[Partial<PollDevice>, string]>([
    [{ fn: 1 }, '2'],
    [{ fn: 3 }, '70000'],
    [{ fn: 3, display: 'signed' }, '0x8000'],
  ])('%j typed %j shows the invalid value and sends nothing', async (fields, text) => {
    const p = mount(setupOf(device(fields)));
    await typeInto(p, 0, text);
    expect(p.onWrite).not.toHaveBeenCalled();
    expect(p.status()).toContain('Invalid value');
  });

  test('the value already shown sends nothing; a failed write shows its error, the next success clears it', async () => {
    const p = mount(setupOf(device({ fn: 3, quantity: 2 })), true, { registers: [40, 41] });
    await waitFor(() => expect(p.values()).toEqual(['40', '41']));
    await typeInto(p, 0, ' 40');
    expect(p.onWrite).not.toHaveBeenCalled();
    p.onWrite.mockImplementationOnce(() => Promise.reject('超时'));
    await typeInto(p, 0, '5');
    const failed = p.status();
    expect(document.querySelectorAll('.poll-status .bad')).toHaveLength(1);
    await typeInto(p, 1, '6');
    expect(p.status().length).toBeLessThan(failed.length);
    expect(document.querySelectorAll('.poll-status .bad')).toHaveLength(0);
  });
});

describe('the setup file', () => {
  test('Save offers the setup as held, two-space indented, as modbus-poll.json', async () => {
    const held = setupOf(device({ name: 'Ä', quantity: 2.5 as number }));
    const p = mount(held, false);
    let blob: Blob | undefined;
    const create = vi.fn((b: Blob) => {
      blob = b;
      return 'blob:setup';
    });
    const revoke = vi.fn(); // released later, once the engine has read it
    Object.assign(URL, { createObjectURL: create, revokeObjectURL: revoke });
    const click = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      expect([this.download, this.href]).toEqual(['modbus-poll.json', 'blob:setup']);
    });
    await p.user.click(p.button('Save'));
    expect(click).toHaveBeenCalledTimes(1);
    expect(blob!.type).toBe('application/json');
    expect(await blob!.text()).toBe(JSON.stringify(held, null, 2));
  });

  const fileInput = () => document.querySelector<HTMLInputElement>('input[type=file]')!;
  const json = (value: unknown) => new File([JSON.stringify(value)], 'modbus-poll.json', { type: 'application/json' });

  test('importing the same file twice is noticed both times', async () => {
    const p = mount(setupOf(device({ name: 'old' })), false);
    const file = json({ version: 1, log: true, polls: [{ id: 'x', name: 'new', fn: 4 }] });
    expect(fileInput().accept).toBe('application/json,.json');
    await p.user.upload(fileInput(), file);
    await waitFor(() => expect(p.state.setup.log).toBe(true));
    expect(p.state.setup).toMatchObject({ log: true, polls: [{ id: 'x', name: 'new', fn: 4 }] });
    await p.user.click(p.button('Add'));
    expect(p.state.setup.polls).toHaveLength(2);
    await p.user.upload(fileInput(), file);
    await waitFor(() => expect(p.state.setup.polls).toHaveLength(1));
    expect(document.querySelector('.poll-device.active')!.textContent).toContain('new');
  });

  test.each<[string, () => File]>([
    ['not JSON', () => new File(['{"version": 1,'], 'a.json', { type: 'application/json' })],
    ['no poll setup', () => json({ version: 2, polls: [{ fn: 3 }] })],
  ])('a file that is %s is refused and the setup stays', async (_, make) => {
    const initial = setupOf(device({ name: 'kept' }));
    const p = mount(initial, false);
    await p.user.upload(fileInput(), make());
    await waitFor(() => expect(p.status()).toContain('This file is not a poll setup'));
    expect(p.state.setup).toBe(initial);
  });

  test('a file over 16 MiB is refused before it is read', async () => {
    const initial = setupOf(device({}));
    const p = mount(initial, false);
    const big = json({ version: 1, polls: [{ fn: 3 }] });
    Object.defineProperty(big, 'size', { value: 16 * 1024 * 1024 + 1 });
    const read = vi.spyOn(big, 'text');
    fireEvent.change(fileInput(), { target: { files: [big] } });
    await waitFor(() => expect(p.status()).toContain('This file is not a poll setup'));
    expect(read).not.toHaveBeenCalled();
    expect(p.state.setup).toBe(initial);
  });

  test('an import closes an open dialog and clears the error', async () => {
    const p = mount(setupOf(device({ fn: 1 })));
    const cell = p.cells()[0]!;
    await p.user.click(cell);
    await p.user.type(cell, '7{Enter}');
    expect(p.status()).toContain('Invalid value');
    await p.user.selectOptions(p.field('Function'), '3');
    await p.user.click(p.button('Read/Write 23'));
    expect(document.querySelector('.modal')).not.toBeNull();
    await p.user.upload(fileInput(), json({ version: 1, polls: [{ fn: 3 }] }));
    await waitFor(() => expect(document.querySelector('.modal')).toBeNull());
    expect(p.status()).not.toContain('Invalid value');
  });
});

test('the mask dialog goes out through the panel for the selected device', async () => {
  const p = mount(setupOf(device({ slave: 6, address: 20, base1: true })));
  await p.user.click(p.button('Mask write 22'));
  const dialog = document.querySelector('.modal') as HTMLElement;
  await p.user.click(within(dialog).getByRole('button', { name: 'Write' }));
  expect(p.onWrite).toHaveBeenCalledWith({ slave: 6, function: 22, address: 19, coils: [], registers: [65535, 0] });
  expect(document.querySelector('.modal')).toBeNull();
});
