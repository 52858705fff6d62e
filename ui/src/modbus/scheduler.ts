// Scans the devices of a poll setup over one session: one read of its own in flight at a time,
// the devices that are due served in turn, each read again a scan interval after its answer.

import type { ModbusReadResult } from '../bridge/types';
import { checkPollDevice, pollKey, zeroStart, type ReadOutcome } from './poll';
import type { PollDevice, PollSetup } from './setup';

export interface PollReadRequest {
  slave: number;
  function: number;
  address: number;
  quantity: number;
  log: boolean;
}

export interface SchedulerDeps {
  // A monotonic clock in milliseconds.
  now: () => number;
  setTimer: (run: () => void, ms: number) => unknown;
  clearTimer: (timer: unknown) => void;
  // The setup as it stands now; read afresh every round, so edits need no restart.
  setup: () => PollSetup;
  onRead: (request: PollReadRequest) => Promise<ModbusReadResult>;
  // An answer for a device whose request key is still the one it was read with.
  onOutcome: (device: PollDevice, key: string, outcome: ReadOutcome) => void;
  errorText: (failure: unknown) => string;
}

export const IDLE_MIN_MS = 40;
export const IDLE_MAX_MS = 400;
export const SCAN_MIN_MS = 50;

export class PollScheduler {
  private readonly deps: SchedulerDeps;
  // Each start takes a new run number; whatever belongs to an older run does nothing.
  private run = 0;
  private running = false;
  private timer: unknown = null;
  private due = new Map<string, number>();
  private position = 0;

  constructor(deps: SchedulerDeps) {
    this.deps = deps;
  }

  start(): void {
    this.stop();
    this.running = true;
    const run = ++this.run;
    this.due = new Map();
    this.position = 0;
    this.round(run);
  }

  stop(): void {
    this.running = false;
    this.run++;
    if (this.timer !== null) {
      this.deps.clearTimer(this.timer);
      this.timer = null;
    }
  }

  private live(run: number): boolean {
    return this.running && run === this.run;
  }

  private later(run: number, ms: number): void {
    this.timer = this.deps.setTimer(() => {
      this.timer = null;
      this.round(run);
    }, ms);
  }

  private round(run: number): void {
    if (!this.live(run)) return;
    const setup = this.deps.setup();
    const eligible = setup.polls.filter((d) => d.polling && checkPollDevice(d) === null);
    const now = this.deps.now();
    const n = eligible.length;
    let chosen: PollDevice | null = null;
    for (let k = 0; k < n; k++) {
      const index = (this.position + k) % n;
      const device = eligible[index]!;
      const due = this.due.get(device.id);
      if (due === undefined || due <= now) {
        chosen = device;
        this.position = (index + 1) % n;
        break;
      }
    }
    if (chosen === null) {
      let wait = IDLE_MAX_MS;
      for (const d of eligible) wait = Math.min(wait, (this.due.get(d.id) ?? now) - now);
      this.later(run, Math.max(IDLE_MIN_MS, wait));
      return;
    }
    this.read(run, chosen, setup.log, now);
  }

  private read(run: number, device: PollDevice, log: boolean, t0: number): void {
    const key = pollKey(device);
    const request = { slave: device.slave, function: device.fn, address: zeroStart(device), quantity: device.quantity, log };
    let answer: Promise<ModbusReadResult>;
    try {
      answer = this.deps.onRead(request);
    } catch (failure) {
      answer = Promise.reject(failure);
    }
    answer.then(
      (result) =>
        this.answered(run, device, key, t0, (ms) => ({
          ok: true,
          bits: result?.bits ?? null,
          registers: result?.registers ?? null,
          ms,
        })),
      (failure) => this.answered(run, device, key, t0, () => ({ ok: false, error: this.deps.errorText(failure) })),
    );
  }

  private answered(run: number, device: PollDevice, key: string, t0: number, outcome: (ms: number) => ReadOutcome): void {
    if (!this.live(run)) return;
    const now = this.deps.now();
    const current = this.deps.setup().polls.find((d) => d.id === device.id);
    this.due.set(device.id, now + Math.max(SCAN_MIN_MS, (current ?? device).scanMs));
    this.later(run, 0);
    if (current && pollKey(current) === key) this.deps.onOutcome(current, key, outcome(Math.round(now - t0)));
  }
}
