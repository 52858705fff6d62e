import { StrictMode } from 'react';
import { act, cleanup, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as bridge from '../bridge/bridge';
import type { ModbusReadResult, StateEvent } from '../bridge/types';
import { I18nProvider } from '../i18n/I18nProvider';
import { App } from './App';

// A whole flow over two tabs, each waiting for a scan: on a busy machine it takes a while.
vi.setConfig({ testTimeout: 60_000 });

vi.mock('../bridge/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../bridge/bridge')>();
  return {
    ...real,
    listenFrames: vi.fn(),
    listenStates: vi.fn(),
    sessionOpen: vi.fn(),
    modbusRead: vi.fn(),
    modbusWrite: vi.fn(),
    mqttBrokerStatus: vi.fn(),
    listSerialPorts: vi.fn(),
    listLocalIps: vi.fn(),
  };
});

const mocked = vi.mocked(bridge);
let stateHandlers: ((s: StateEvent) => void)[];

beforeEach(() => {
  localStorage.clear();
  stateHandlers = [];
  mocked.listenFrames.mockResolvedValue(() => {});
  mocked.listenStates.mockImplementation((handler) => {
    stateHandlers.push(handler as (s: StateEvent) => void);
    return Promise.resolve(() => {});
  });
  mocked.sessionOpen.mockResolvedValue(null);
  mocked.modbusWrite.mockResolvedValue(null);
  mocked.modbusRead.mockImplementation((r) =>
    Promise.resolve<ModbusReadResult>({
      function: r.function,
      address: r.address,
      bits: null,
      registers: Array<number>(r.quantity).fill(7),
    }),
  );
  mocked.mqttBrokerStatus.mockResolvedValue({ running: false, port: 0, addresses: [] });
  mocked.listSerialPorts.mockResolvedValue([]);
  mocked.listLocalIps.mockResolvedValue([]);
});

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

describe('two Modbus tabs', () => {
  it('read and write for the tab shown, after every switch', async () => {
    const user = userEvent.setup();
    render(
      <StrictMode>
        <I18nProvider>
          <App />
        </I18nProvider>
      </StrictMode>,
    );
    await act(async () => {});

    // A new tab, connected: the backend's state event is what makes it live.
    const open = async (kind: string) => {
      await user.click(screen.getByRole('button', { name: 'New session' }));
      await user.click(screen.getByRole('menuitem', { name: kind }));
      await user.click(screen.getByRole('button', { name: 'Connect' }));
      const id = mocked.sessionOpen.mock.calls.at(-1)![0];
      act(() => stateHandlers.forEach((h) => h({ session_id: id, state: 'connected', message: null, clients: [], listen_addr: null })));
      await screen.findByRole('button', { name: 'Disconnect' });
      return id;
    };
    // Once a tab is shown, every read carries its id, and so does a value typed in. The mark is
    // set after the switch: until then the other tab's panel may still have read.
    const usesShown = async (id: string) => {
      const since = mocked.modbusRead.mock.calls.length;
      await waitFor(() => expect(mocked.modbusRead.mock.calls.length).toBeGreaterThan(since));
      const reads = mocked.modbusRead.mock.calls.slice(since);
      expect(reads.map(([r]) => r.sessionId)).toEqual(reads.map(() => id));
      const cell = await waitFor(() => {
        const first = document.querySelector<HTMLInputElement>('.poll-value')!;
        expect(first.value).toBe('7');
        return first;
      });
      const writes = mocked.modbusWrite.mock.calls.length;
      await user.click(cell);
      await user.clear(cell);
      await user.type(cell, '5{Enter}');
      expect(mocked.modbusWrite.mock.calls.slice(writes)).toEqual([[expect.objectContaining({ sessionId: id, registers: [5] })]]);
    };
    // Tabs of one kind: nothing but the id tells their sessions apart.
    const show = (index: number) => user.click(screen.getAllByRole('tab')[index]!);

    const first = await open('Modbus TCP');
    await usesShown(first);
    const second = await open('Modbus TCP');
    expect(second).not.toBe(first);
    await usesShown(second);
    await show(0);
    await usesShown(first);
    await show(1);
    await usesShown(second);
  });
});
