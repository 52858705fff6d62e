import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { PayloadMode } from '../bridge/types';
import { renderPage } from '../frames/testing';
import { SendBar, type Seed } from './SendBar';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

interface Options {
  disabled?: boolean;
  mode?: PayloadMode;
  suffix?: string;
  appendCrc?: boolean;
  clearAfter?: boolean;
  repeatMs?: number;
  seed?: Seed | null;
  onSend?: (...args: unknown[]) => Promise<unknown>;
}

function bar(o: Options, onSend: ReturnType<typeof vi.fn>, onSent: ReturnType<typeof vi.fn>) {
  return (
    <SendBar
      disabled={o.disabled ?? false}
      clients={[{ id: 'c1', peer: '127.0.0.1:5001' }, { id: 'c2', peer: '' }]}
      showTarget
      mode={o.mode ?? 'ascii'}
      suffix={o.suffix ?? 'none'}
      appendCrc={o.appendCrc ?? false}
      clearAfter={o.clearAfter ?? false}
      repeatMs={o.repeatMs ?? 1000}
      seed={o.seed ?? null}
      onSend={onSend as never}
      onSent={onSent as never}
    />
  );
}

function setup(o: Options = {}) {
  const onSend = vi.fn(o.onSend ?? (() => Promise.resolve(null)));
  const onSent = vi.fn();
  const view = renderPage(bar(o, onSend, onSent));
  const rerender = (next: Options) => view.rerender(bar({ ...o, ...next }, onSend, onSent));
  const area = screen.getByRole('textbox') as HTMLTextAreaElement;
  return { onSend, onSent, area, rerender };
}

const flush = () => act(async () => {});

describe('SendBar keys', () => {
  it.each([
    ['Enter sends', { key: 'Enter' }, 1],
    ['Shift+Enter does not', { key: 'Enter', shiftKey: true }, 0],
    ['Enter while an input method composes does not', { key: 'Enter', isComposing: true }, 0],
    ['the composing key code does not', { key: 'Enter', keyCode: 229 }, 0],
    ['other keys do not', { key: 'a' }, 0],
  ])('%s', async (_name, key, sends) => {
    const { onSend, area } = setup({ suffix: 'crlf' });
    fireEvent.change(area, { target: { value: 'AT' } });
    fireEvent.keyDown(area, key);
    await flush();
    expect(onSend).toHaveBeenCalledTimes(sends);
    if (sends) expect(onSend).toHaveBeenCalledWith('AT\\r\\n', 'ascii', false, 'all');
  });
});

describe('SendBar send now', () => {
  it('records the typed text, clears after a success when asked, keeps it after a failure', async () => {
    let fail = true;
    const { onSent, area } = setup({
      clearAfter: true,
      suffix: 'lf',
      onSend: () => (fail ? Promise.reject('会话未连接') : Promise.resolve(null)),
    });
    fireEvent.change(area, { target: { value: 'hello' } });
    fireEvent.click(screen.getByRole('button', { name: 'Send' }));
    await flush();
    expect(onSent).not.toHaveBeenCalled();
    expect(area.value).toBe('hello');
    expect(document.querySelector('.error-text')!.textContent).toBe('Session is not connected');
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: 'Send' }));
    await flush();
    expect(onSent).toHaveBeenCalledWith('hello', 'ascii');
    expect(area.value).toBe('');
    expect(document.querySelector('.error-text')!.textContent).toBe('');
  });

  it('sends to the chosen client and labels clients by peer, else id', async () => {
    const { onSend, area, rerender } = setup();
    const target = screen.getByRole('combobox');
    expect(Array.from(target.querySelectorAll('option')).map((o) => o.textContent)).toEqual([
      'All clients', '127.0.0.1:5001', 'c2',
    ]);
    fireEvent.change(target, { target: { value: 'c2' } });
    fireEvent.change(area, { target: { value: 'x' } });
    fireEvent.keyDown(area, { key: 'Enter' });
    await flush();
    expect(onSend).toHaveBeenCalledWith('x', 'ascii', false, 'c2');
    // The encoding and the CRC switch go with each send as they are now.
    rerender({ mode: 'hex', appendCrc: true });
    fireEvent.keyDown(area, { key: 'Enter' });
    await flush();
    expect(onSend).toHaveBeenLastCalledWith('x', 'hex', true, 'c2');
  });

  it('does nothing while disabled', async () => {
    const { onSend, area } = setup({ disabled: true });
    fireEvent.change(area, { target: { value: 'x' } });
    fireEvent.keyDown(area, { key: 'Enter' });
    await flush();
    expect(onSend).not.toHaveBeenCalled();
  });

  it('takes each new seed once, also the current one when created', () => {
    const { area, rerender } = setup({ seed: { n: 1, payload: '01 02' } });
    expect(area.value).toBe('01 02');
    fireEvent.change(area, { target: { value: 'edited' } });
    rerender({ seed: { n: 1, payload: '01 02' } });
    expect(area.value).toBe('edited');
    rerender({ seed: { n: 2, payload: 'next' } });
    expect(area.value).toBe('next');
  });
});

describe('SendBar repeat', () => {
  beforeEach(() => vi.useFakeTimers());
  const advance = (ms: number) => act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

  it('records the start once, sends one interval after each completion, restarts on a change', async () => {
    let finish: (() => void) | null = null;
    const { onSend, onSent, area } = setup({
      repeatMs: 100,
      onSend: () => new Promise<null>((resolve) => (finish = () => resolve(null))),
    });
    fireEvent.change(area, { target: { value: 'ping' } });
    fireEvent.click(screen.getByRole('button', { name: 'Repeat' }));
    expect(onSent).toHaveBeenCalledTimes(1);
    await advance(99);
    expect(onSend).toHaveBeenCalledTimes(0);
    await advance(1);
    expect(onSend).toHaveBeenCalledTimes(1);
    // A slow send holds the next one back until it completes.
    await advance(500);
    expect(onSend).toHaveBeenCalledTimes(1);
    await act(async () => finish!());
    await advance(99);
    expect(onSend).toHaveBeenCalledTimes(1);
    await act(async () => finish!());
    await advance(1);
    expect(onSend).toHaveBeenCalledTimes(2);
    await act(async () => finish!());
    // A change 60 ms into an interval starts a full one from the change.
    await advance(60);
    fireEvent.change(area, { target: { value: 'pong' } });
    await advance(99);
    expect(onSend).toHaveBeenCalledTimes(2);
    await advance(1);
    expect(onSend).toHaveBeenCalledTimes(3);
    expect(onSend).toHaveBeenLastCalledWith('pong', 'ascii', false, 'all');
    expect(onSent).toHaveBeenCalledTimes(1);
  });

  it('stops on the first failure and shows it', async () => {
    const { onSend } = setup({ repeatMs: 20, onSend: () => Promise.reject('HEX 位数必须是偶数') });
    fireEvent.click(screen.getByRole('button', { name: 'Repeat' }));
    await advance(200);
    expect(onSend).toHaveBeenCalledTimes(1);
    expect(screen.getByRole('button', { name: 'Repeat' })).toBeTruthy();
    expect(document.querySelector('.error-text')!.textContent).toBe('HEX needs an even number of digits');
  });

  it('a send under way when the session leaves connected is refused without an error shown', async () => {
    let refuse: (() => void) | null = null;
    const { onSend, rerender } = setup({
      repeatMs: 50,
      onSend: () => new Promise<null>((_resolve, reject) => (refuse = () => reject('会话未连接'))),
    });
    fireEvent.click(screen.getByRole('button', { name: 'Repeat' }));
    await advance(50);
    expect(onSend).toHaveBeenCalledTimes(1);
    rerender({ disabled: true });
    await act(async () => refuse!());
    await advance(200);
    expect(onSend).toHaveBeenCalledTimes(1);
    expect(document.querySelector('.error-text')!.textContent).toBe('');
  });

  it('an interval below 20 ms runs at 20 ms', async () => {
    const { onSend } = setup({ repeatMs: 1 });
    fireEvent.click(screen.getByRole('button', { name: 'Repeat' }));
    await advance(19);
    expect(onSend).toHaveBeenCalledTimes(0);
    await advance(1);
    expect(onSend).toHaveBeenCalledTimes(1);
  });

  it('stops for good when the session leaves connected, and when the composer goes away', async () => {
    const { onSend, rerender } = setup({ repeatMs: 50 });
    fireEvent.click(screen.getByRole('button', { name: 'Repeat' }));
    await advance(50);
    expect(onSend).toHaveBeenCalledTimes(1);
    rerender({ disabled: true });
    await advance(200);
    rerender({ disabled: false });
    await advance(200);
    expect(onSend).toHaveBeenCalledTimes(1);
    expect(screen.getByRole('button', { name: 'Repeat' })).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Repeat' }));
    await advance(50);
    expect(onSend).toHaveBeenCalledTimes(2);
    cleanup();
    await advance(500);
    expect(onSend).toHaveBeenCalledTimes(2);
  });
});
