import { act, cleanup, render } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

import type { ModbusReadResult } from '../bridge/types';
import { countsOf } from '../app/renderCounts';
import { I18nProvider } from '../i18n/I18nProvider';
import * as formats from './formats';
import { ModbusPanel, OUTCOME_BATCH_MS } from './ModbusPanel';
import type { PollReadParams } from './PollDialog';
import { newPollDevice, type PollDevice, type PollSetup } from './setup';

vi.mock('../bridge/framework', () => ({ setWindowTitle: vi.fn(() => Promise.resolve()) }));
// Each part of the panel counts its own renders.
const countedExport = vi.hoisted(
  () => (name: string) => async (real: () => Promise<unknown>) => {
    const { counted } = await import('../app/renderCounts');
    const m = (await real()) as Record<string, Parameters<typeof counted>[1]>;
    return { ...m, [name]: counted(name, m[name]!) };
  },
);
vi.mock('./PollValueCell', countedExport('PollValueCell'));
vi.mock('./PollDeviceList', countedExport('PollDeviceList'));
vi.mock('./PollEditor', countedExport('PollEditor'));
vi.mock('./PollStatus', countedExport('PollStatus'));
vi.mock('./PollTable', countedExport('PollTable'));
vi.mock('./formats', async (real) => {
  const m = await real<typeof import('./formats')>();
  return { ...m, decodeRegisters: vi.fn(m.decodeRegisters) };
});

beforeEach(() => {
  vi.spyOn(navigator, 'languages', 'get').mockReturnValue(['en-US']);
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance', 'Date'] });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const device = (fields: Partial<PollDevice>, i: number): PollDevice => ({ ...newPollDevice(1), id: `d${i}`, ...fields });

// 8 devices of 20 registers each, every one read every 50 ms; the slave's registers are its
// number and the register's address, until a test changes one.
function mount() {
  const polls = Array.from({ length: 8 }, (_, i) => device({ slave: i + 1, quantity: 20, scanMs: 50 }, i));
  const setup: PollSetup = { version: 1, log: false, polls };
  const memory = new Map(polls.map((d) => [d.slave, Array.from({ length: 20 }, (_, a) => 100 * d.slave + a)]));
  const onRead = vi.fn(
    (r: PollReadParams): Promise<ModbusReadResult> =>
      Promise.resolve({ function: r.function, address: r.address, bits: null, registers: memory.get(r.slave)!.slice() }),
  );
  render(
    <StrictMode>
      <I18nProvider>
        <ModbusPanel connected setup={setup} onChange={() => {}} onRead={onRead} onWrite={() => Promise.resolve(null)} />
      </I18nProvider>
    </StrictMode>,
  );
  return { memory, onRead, after: (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms)) };
}

const cellRenders = () => countsOf(['PollValueCell']).PollValueCell!;
const PARTS = ['PollDeviceList', 'PollEditor', 'PollStatus', 'PollTable', 'PollValueCell'];
// The renders of each part since `before`.
const drawnSince = (before: Record<string, number>) =>
  Object.fromEntries(Object.entries(countsOf(PARTS)).map(([name, n]) => [name, n - before[name]!]));
const status = () => document.querySelector('.poll-status')!.textContent;
const values = () => [...document.querySelectorAll<HTMLInputElement>('.poll-value')].map((c) => Number(c.value));

describe('answers', () => {
  test('redraw only the cells whose value or marking changed', async () => {
    const p = mount();
    await p.after(500);
    expect(values()).toEqual(Array.from({ length: 20 }, (_, a) => 100 + a));
    const reads = p.onRead.mock.calls.length;
    const before = cellRenders();
    await p.after(500);
    expect(p.onRead.mock.calls.length).toBeGreaterThan(reads + 40);
    // Nothing changed: no cell is drawn again.
    expect(cellRenders()).toBe(before);

    p.memory.get(1)![7] = 7;
    for (let step = 0; step < 100 && values()[7] !== 7; step++) await p.after(5);
    expect(values()[7]).toBe(7);
    expect(document.querySelectorAll('td.changed')).toHaveLength(1);
    await p.after(500);
    expect(document.querySelectorAll('td.changed')).toHaveLength(0);
    // That one cell, for its new value and for its marking gone (each render twice under
    // StrictMode); no other.
    expect(cellRenders() - before).toBeLessThanOrEqual(4);
  });

  test('that repeat the last values draw the status line again and nothing else', async () => {
    const p = mount();
    await p.after(500);
    const before = countsOf(PARTS);
    const shown = status();
    await p.after(500);
    const drawn = drawnSince(before);
    expect(drawn.PollStatus).toBeGreaterThan(0);
    expect({ ...drawn, PollStatus: 0 }).toEqual({ PollDeviceList: 0, PollEditor: 0, PollStatus: 0, PollTable: 0, PollValueCell: 0 });
    expect(status()).not.toBe(shown);
    expect(values()).toEqual(Array.from({ length: 20 }, (_, a) => 100 + a));
  });

  test('draw the device list for a new error line of a device not shown, and only then', async () => {
    const p = mount();
    await p.after(500);
    const answer = p.onRead.getMockImplementation()!;
    p.onRead.mockImplementation((r) => (r.slave === 2 ? Promise.reject('超时') : answer(r)));
    let before = countsOf(PARTS);
    await p.after(200);
    expect(document.querySelectorAll('.poll-device .bad')).toHaveLength(1);
    let drawn = drawnSince(before);
    expect(drawn.PollDeviceList).toBeGreaterThan(0);
    expect([drawn.PollEditor, drawn.PollTable]).toEqual([0, 0]);
    // The same error again changes nothing in the list.
    before = countsOf(PARTS);
    await p.after(500);
    drawn = drawnSince(before);
    expect([drawn.PollDeviceList, drawn.PollEditor, drawn.PollTable]).toEqual([0, 0, 0]);
  });

  test('decode only what the shown table needs', async () => {
    const p = mount();
    await p.after(OUTCOME_BATCH_MS);
    const decode = vi.mocked(formats.decodeRegisters);
    decode.mockClear();
    const reads = p.onRead.mock.calls.length;
    await p.after(1000);
    const answered = p.onRead.mock.calls.length - reads;
    expect(answered).toBeGreaterThan(100);
    // The shown device's table, about once for each of its reads; none for the other seven.
    const shownReads = p.onRead.mock.calls.slice(reads).filter(([r]) => r.slave === 1).length;
    expect(decode.mock.calls.length).toBeLessThanOrEqual(20 * 3 * (shownReads + 1));
    expect(decode.mock.calls.length).toBeLessThan(20 * answered);
  });
});
