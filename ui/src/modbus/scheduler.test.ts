import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

import type { ModbusReadResult } from '../bridge/types';
import type { ReadOutcome } from './poll';
import { PollScheduler, type PollReadRequest } from './scheduler';
import { newPollDevice, type PollDevice, type PollSetup } from './setup';

interface Read {
  at: number;
  device: string;
  request: PollReadRequest;
  resolve: (result: ModbusReadResult) => void;
  reject: (failure: unknown) => void;
}

// A zero-delay timer runs at the same fake instant; the fake clock would move it by 1 ms.
class ZeroTimer {
  cancelled = false;
}

const timers = {
  setTimer: (run: () => void, ms: number): unknown => {
    if (ms > 0) return setTimeout(run, ms);
    const timer = new ZeroTimer();
    queueMicrotask(() => {
      if (!timer.cancelled) run();
    });
    return timer;
  },
  clearTimer: (timer: unknown) => {
    if (timer instanceof ZeroTimer) timer.cancelled = true;
    else clearTimeout(timer as ReturnType<typeof setTimeout>);
  },
};

// A scheduler on fake timers whose reads are answered by the test, or after `latency` ms.
function harness(devices: Partial<PollDevice>[], options: { latency?: Record<string, number>; log?: boolean } = {}) {
  let setup: PollSetup = {
    version: 1,
    log: options.log ?? false,
    polls: devices.map((fields, i) => ({ ...newPollDevice(1), id: `d${i}`, name: String.fromCharCode(65 + i), ...fields })),
  };
  const reads: Read[] = [];
  const outcomes: { device: string; key: string; outcome: ReadOutcome }[] = [];
  let rounds = 0;
  const scheduler = new PollScheduler({
    now: () => Date.now(),
    ...timers,
    setup: () => {
      rounds++;
      return setup;
    },
    onRead: (request) =>
      new Promise((resolve, reject) => {
        const device = setup.polls.find((d) => d.slave === request.slave)!;
        reads.push({ at: Date.now(), device: device.name, request, resolve, reject });
        const latency = options.latency?.[device.name];
        const answer = () => resolve({ function: request.function, address: request.address, bits: null, registers: [7] });
        if (latency === 0) answer();
        else if (latency !== undefined) setTimeout(answer, latency);
      }),
    onOutcome: (device, key, outcome) => outcomes.push({ device: device.name, key, outcome }),
    errorText: (failure) => String(failure),
  });
  return {
    scheduler,
    reads,
    outcomes,
    rounds: () => rounds,
    names: () => reads.map((r) => r.device),
    times: (name: string) => reads.filter((r) => r.device === name).map((r) => r.at),
    patch: (index: number, fields: Partial<PollDevice>) => {
      setup = { ...setup, polls: setup.polls.map((d, i) => (i === index ? { ...d, ...fields } : d)) };
    },
    remove: (index: number) => {
      setup = { ...setup, polls: setup.polls.filter((_, i) => i !== index) };
    },
  };
}

// Distinct slaves tell the devices apart in the requests.
const slaves = (n: number, fields: Partial<PollDevice> = {}) =>
  Array.from({ length: n }, (_, i) => ({ slave: i + 1, ...fields }));

beforeEach(() => {
  vi.useFakeTimers({ now: 0 });
});

afterEach(() => {
  vi.useRealTimers();
});

describe('PollScheduler', () => {
  test('two devices are read alternately, each once per scan interval', async () => {
    const h = harness(slaves(2), { latency: { A: 0, B: 0 } });
    h.scheduler.start();
    await vi.advanceTimersByTimeAsync(3500);
    expect(h.names()).toEqual(['A', 'B', 'A', 'B', 'A', 'B', 'A', 'B']);
    expect(h.times('A')).toEqual([0, 1000, 2000, 3000]);
    expect(h.times('B')).toEqual([0, 1000, 2000, 3000]);
  });

  test('a paused device leaves the other alone on the line', async () => {
    const h = harness([{ slave: 1 }, { slave: 2, polling: false }], { latency: { A: 0 } });
    h.scheduler.start();
    await vi.advanceTimersByTimeAsync(2500);
    expect(h.names()).toEqual(['A', 'A', 'A']);
  });

  test('with nothing eligible it looks every 400 ms and reads nothing', async () => {
    const h = harness([{ slave: 1, polling: false }, { slave: 2, base1: true, address: 0 }]);
    h.scheduler.start();
    await vi.advanceTimersByTimeAsync(2000);
    expect(h.reads).toEqual([]);
    expect(h.rounds()).toBe(6); // at 0, 400, …, 2000
  });

  test('the next read is due a scan interval after the answer, not after the request', async () => {
    const h = harness(slaves(1), { latency: { A: 300 } });
    h.scheduler.start();
    await vi.advanceTimersByTimeAsync(3000);
    expect(h.times('A')).toEqual([0, 1300, 2600]);
    expect(h.outcomes[0]!.outcome).toEqual({ ok: true, bits: null, registers: [7], ms: 300 });
  });

  test('idle waits are at least 40 ms and the shortest interval is 50 ms', async () => {
    // A answers at once (due at 50); B answers at 30, when A is due in 20: the look waits 40.
    const h = harness([{ slave: 1, scanMs: 50 }, { slave: 2, scanMs: 1000 }], { latency: { A: 0, B: 30 } });
    h.scheduler.start();
    await vi.advanceTimersByTimeAsync(200);
    expect(h.times('A')).toEqual([0, 70, 120, 170]);
    h.patch(0, { scanMs: 10 });
    await vi.advanceTimersByTimeAsync(100);
    expect(h.times('A').slice(4)).toEqual([220, 270]);
  });

  test('due devices are served in turn from after the last one served', async () => {
    const h = harness(slaves(3, { scanMs: 50 }), { latency: { A: 0, B: 200, C: 0 } });
    h.scheduler.start();
    await vi.advanceTimersByTimeAsync(260);
    // When B answers at 200, A is due again and C is due for the first time: C, after B, comes
    // first.
    expect(h.names()).toEqual(['A', 'B', 'C', 'A', 'B']);
  });

  test('only one read is in flight while an answer is awaited', async () => {
    const h = harness(slaves(3, { scanMs: 50 }));
    h.scheduler.start();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(h.names()).toEqual(['A']);
    h.reads[0]!.reject('超时');
    await vi.advanceTimersByTimeAsync(0);
    expect(h.names()).toEqual(['A', 'B']);
    expect(h.outcomes).toEqual([{ device: 'A', key: '1:3:0:10', outcome: { ok: false, error: '超时' } }]);
  });

  test('the request carries the zero-based start and the setup log flag', async () => {
    const h = harness([{ slave: 9, fn: 4, address: 101, base1: true, quantity: 5 }], { log: true });
    h.scheduler.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.reads[0]!.request).toEqual({ slave: 9, function: 4, address: 100, quantity: 5, log: true });
  });

  test.each([
    ['its request key changed', (h: ReturnType<typeof harness>) => h.patch(0, { address: 20 })],
    ['it was removed', (h: ReturnType<typeof harness>) => h.remove(0)],
  ])('an answer for a device is dropped when %s while in flight', async (_, change) => {
    const h = harness(slaves(2));
    h.scheduler.start();
    await vi.advanceTimersByTimeAsync(0);
    change(h);
    h.reads[0]!.resolve({ function: 3, address: 0, bits: null, registers: [1] });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.outcomes).toEqual([]);
    expect(h.names()).toEqual(['A', 'B']); // the scan goes on
  });

  test('a display edit keeps the answer: only the request key matters', async () => {
    const h = harness(slaves(1));
    h.scheduler.start();
    await vi.advanceTimersByTimeAsync(0);
    h.patch(0, { display: 'hex', name: 'A' });
    h.reads[0]!.resolve({ function: 3, address: 0, bits: null, registers: [1] });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.outcomes).toHaveLength(1);
  });

  test('a stopped run ignores its answer and starts nothing', async () => {
    const h = harness(slaves(2));
    h.scheduler.start();
    await vi.advanceTimersByTimeAsync(0);
    h.scheduler.stop();
    h.reads[0]!.resolve({ function: 3, address: 0, bits: null, registers: [1] });
    await vi.advanceTimersByTimeAsync(5000);
    expect(h.names()).toEqual(['A']);
    expect(h.outcomes).toEqual([]);
  });

  test('a restart with a read in flight still keeps one read in flight', async () => {
    const h = harness(slaves(2, { scanMs: 50 }));
    h.scheduler.start();
    await vi.advanceTimersByTimeAsync(0);
    h.scheduler.stop();
    h.scheduler.start();
    await vi.advanceTimersByTimeAsync(0);
    // The new run starts afresh from the first device.
    expect(h.names()).toEqual(['A', 'A']);
    h.reads[0]!.resolve({ function: 3, address: 0, bits: null, registers: [1] });
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.names()).toEqual(['A', 'A']);
    expect(h.outcomes).toEqual([]);
    h.reads[1]!.resolve({ function: 3, address: 0, bits: null, registers: [2] });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.names()).toEqual(['A', 'A', 'B']);
    expect(h.outcomes).toHaveLength(1);
  });

  test('after a restart every eligible device is read once in setup order before intervals apply', async () => {
    const h = harness(slaves(3), { latency: { A: 0, B: 0, C: 0 } });
    h.scheduler.start();
    await vi.advanceTimersByTimeAsync(500);
    h.scheduler.stop();
    await vi.advanceTimersByTimeAsync(100);
    h.scheduler.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.reads.map((r) => [r.device, r.at])).toEqual([
      ['A', 0], ['B', 0], ['C', 0], ['A', 600], ['B', 600], ['C', 600],
    ]);
  });

  test('a read that throws at once counts as a failed read', async () => {
    let calls = 0;
    const outcomes: ReadOutcome[] = [];
    const setup: PollSetup = { version: 1, log: false, polls: [newPollDevice(1)] };
    const scheduler = new PollScheduler({
      now: () => Date.now(),
      ...timers,
      setup: () => setup,
      onRead: () => {
        calls++;
        throw new Error('boom');
      },
      onOutcome: (_, __, outcome) => outcomes.push(outcome),
      errorText: (failure) => (failure as Error).message,
    });
    scheduler.start();
    await vi.advanceTimersByTimeAsync(1500);
    scheduler.stop();
    expect(calls).toBe(2);
    expect(outcomes[0]).toEqual({ ok: false, error: 'boom' });
  });
});
