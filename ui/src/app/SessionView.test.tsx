import { act, cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FrameList } from '../sessions/frameList';
import type { FrameDirection, SessionConfig } from '../bridge/types';
import { translateMessage } from '../i18n/backendMessages';
import { lookup } from '../i18n/languages';
import { HISTORY_VIEW_MS, HISTORY_WRITE_DELAY_MS, HISTORY_WRITE_MS } from '../history/historyStore';
import { renderPage } from '../frames/testing';
import { defaultConfig } from '../sessions/kinds';
import type { SessionTab, TabFrame } from '../sessions/tabs';
import { testTab } from '../sessions/testing';
import type { SessionViewProps } from './sessionViewProps';
import { SessionView } from './SessionView';
import { sessionViewProps } from './testing';

function props(session: SessionTab | null): SessionViewProps {
  return sessionViewProps(session);
}

function tab(id: string, config: SessionConfig = defaultConfig('tcp_client')): SessionTab {
  return testTab(id, config, { name: `${id} name` });
}

// What the page root does with each frame: number it and keep the newest `cap`.
function receive(t: SessionTab, payloads: string[], direction: FrameDirection = 'rx', cap = 5000): SessionTab {
  const added: TabFrame[] = payloads.map((p, i) => ({
    session_id: t.id,
    ts: '10:00:00.000',
    direction,
    bytes: new TextEncoder().encode(p),
    text: null,
    peer: null,
    seq: t.nextSeq + i,
  }));
  return { ...t, frames: FrameList.of([...t.frames.slice(), ...added].slice(-cap)), nextSeq: t.nextSeq + payloads.length };
}

const stored = (key: string) => JSON.parse(localStorage.getItem(key) ?? 'null');
const historyLines = () => Array.from(document.querySelectorAll('.history-item .line')).map((l) => l.textContent);

let writes: string[] = [];
beforeEach(() => {
  localStorage.clear();
  writes = [];
  const setItem = Storage.prototype.setItem;
  vi.spyOn(Storage.prototype, 'setItem').mockImplementation(function (this: Storage, key: string, value: string) {
    writes.push(key);
    setItem.call(this, key, value);
  });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

// The pane catches up with the received payloads a moment after the rows are drawn.
const shows = (lines: string[]) => waitFor(() => expect(historyLines()).toEqual(lines));

describe('SessionView history feed', () => {
  it('takes the shown tab as frames come and a hidden tab in one batch when shown, each once', async () => {
    let a = tab('a');
    let b = tab('b');
    const view = renderPage(<SessionView {...props(a)} />);
    a = receive(a, ['A1']);
    view.rerender(<SessionView {...props(a)} />);
    await shows(['A1']);

    // b receives while a is shown; a keeps re-rendering meanwhile.
    b = receive(b, ['B1', 'B2', 'B2', 'B3']);
    view.rerender(<SessionView {...props({ ...a })} />);
    expect(historyLines()).toEqual(['A1']);

    view.rerender(<SessionView {...props(b)} />);
    await shows(['B3', 'B2 ×2', 'B1', 'A1']);

    // Showing them again takes nothing twice.
    view.rerender(<SessionView {...props(a)} />);
    view.rerender(<SessionView {...props({ ...b })} />);
    await waitFor(() => expect(stored('quillmoor.sends')).toHaveLength(4));
    expect(historyLines()).toEqual(['B3', 'B2 ×2', 'B1', 'A1']);
  });

  it('goes on taking past the cap and after a clear, and skips what is not received', async () => {
    let a = tab('a');
    const view = renderPage(<SessionView {...props(a)} />);
    a = receive(a, ['1', '2', '3'], 'rx', 3);
    view.rerender(<SessionView {...props(a)} />);
    a = receive(a, ['4', '5'], 'rx', 3); // the cap drops 1 and 2
    view.rerender(<SessionView {...props(a)} />);
    a = receive(a, ['sent'], 'tx', 3);
    view.rerender(<SessionView {...props(a)} />);
    a = { ...a, frames: FrameList.empty() }; // the log is cleared
    view.rerender(<SessionView {...props(a)} />);
    a = receive(a, ['6']);
    view.rerender(<SessionView {...props(a)} />);
    await shows(['6', '5', '4', '3', '2', '1']);
  });
});

describe('SessionView history of backend texts', () => {
  // A reply without bytes enters with the backend's text; bytes that spell that same text are
  // the peer's own and stay as they came.
  function withReplies(t: SessionTab): SessionTab {
    const reply = (seq: number, bytes: Uint8Array, text: string | null): TabFrame => ({
      session_id: t.id, ts: '10:00:00.000', direction: 'rx', bytes, text, peer: null, seq,
    });
    const frames = [reply(0, new Uint8Array(), '写入成功'), reply(1, new TextEncoder().encode('写入成功'), null)];
    return { ...t, frames: FrameList.of(frames), nextSeq: 2 };
  }

  it.each(['en', 'de', 'ar', 'ta'])('shows them as the log does in %s, and puts back what came', async (lang) => {
    localStorage.setItem('quillmoor.ui', JSON.stringify({ lang }));
    localStorage.setItem('quillmoor.tx', JSON.stringify({ mode: 'hex' }));
    renderPage(<SessionView {...props(withReplies(tab('x', defaultConfig('tcp_client'))))} />);
    await waitFor(() => expect(historyLines()).toHaveLength(2));
    const [bytes, text] = historyLines();
    expect(bytes).toBe('写入成功');
    expect(text).not.toBe('写入成功');
    expect(text).toBe(translateMessage('写入成功', (key, args) => lookup(lang, key, args)));
    if (lang === 'en') expect(text).toBe('Write succeeded');
    fireEvent.click(document.querySelectorAll('.history-item')[1]!);
    expect((document.querySelector('.composer textarea') as HTMLTextAreaElement).value).toBe('写入成功');
    expect(stored('quillmoor.tx')).toMatchObject({ mode: 'ascii' });
  });
});

describe('SessionView history under a flood', () => {
  afterEach(() => vi.useRealTimers());
  const sends = () => writes.filter((k) => k === 'quillmoor.sends').length;
  const itemsByPayload = () => new Map(Array.from(document.querySelectorAll('.history-item')).map((e) => [e.getAttribute('title'), e]));

  it('shows a batch a moment later, keeps the entries it leaves alone and writes at most once a second', () => {
    vi.useFakeTimers();
    let a = tab('a');
    const view = renderPage(<SessionView {...props(a)} />);
    const later = (ms: number) => act(() => vi.advanceTimersByTime(ms));
    a = receive(a, ['A', 'B', 'C']);
    view.rerender(<SessionView {...props(a)} />);
    // Not in the render that draws the rows.
    expect(historyLines()).toEqual([]);
    later(0);
    expect(historyLines()).toEqual(['C', 'B', 'A']);
    // Storage half a second later, apart from the showing.
    expect(sends()).toBe(0);
    later(HISTORY_WRITE_DELAY_MS);
    expect(sends()).toBe(1);
    const first = itemsByPayload();

    // Batch after batch: the pane and storage follow once a second.
    for (let i = 0; i < 20; i++) {
      a = receive(a, i % 2 ? ['C'] : ['D', 'E']);
      view.rerender(<SessionView {...props(a)} />);
      later(50);
    }
    expect(sends()).toBeLessThanOrEqual(2);
    later(HISTORY_WRITE_MS);
    expect(sends()).toBeLessThanOrEqual(3);
    expect(stored('quillmoor.sends').map((e: { payload: string }) => e.payload)).toEqual(historyLines().map((l) => l!.replace(/ ×\d+$/, '')));
    // The elements of the entries no batch touched are the ones first drawn.
    const now = itemsByPayload();
    for (const payload of ['A', 'B']) expect(now.get(payload)).toBe(first.get(payload));
    const ids = stored('quillmoor.sends').map((e: { id: string }) => e.id);
    expect(new Set(ids).size).toBe(ids.length);

    // A batch that only repeats the newest entry changes that entry alone.
    const before = stored('quillmoor.sends') as { id: string; payload: string; count: number }[];
    a = receive(a, ['C', 'C']);
    view.rerender(<SessionView {...props(a)} />);
    later(HISTORY_WRITE_MS);
    const after = stored('quillmoor.sends') as typeof before;
    expect(after.map((e) => e.id)).toEqual(before.map((e) => e.id));
    expect(after[0]!.count).toBe(before[0]!.count + 2);
    expect(after.slice(1)).toEqual(before.slice(1));
  });

  it.each([
    ['the page is hidden', () => {
      vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
      document.dispatchEvent(new Event('visibilitychange'));
    }],
    ['the page is left', () => window.dispatchEvent(new Event('pagehide'))],
    ['the view goes away', () => cleanup()],
  ])('writes what waits at once when %s', (_name, leave) => {
    vi.useFakeTimers();
    let a = tab('a');
    const view = renderPage(<SessionView {...props(a)} />);
    a = receive(a, ['one']);
    view.rerender(<SessionView {...props(a)} />);
    act(() => vi.advanceTimersByTime(HISTORY_VIEW_MS));
    a = receive(a, ['two', 'three']);
    view.rerender(<SessionView {...props(a)} />);
    expect(stored('quillmoor.sends').map((e: { payload: string }) => e.payload)).toEqual(['one']);
    act(leave);
    expect(stored('quillmoor.sends').map((e: { payload: string }) => e.payload)).toEqual(['three', 'two', 'one']);
  });
});

describe('SessionView layout', () => {
  it('shows only the empty stage without a tab', () => {
    renderPage(<SessionView {...props(null)} />);
    expect(document.querySelector('.stage.empty-stage .empty-logo')).not.toBeNull();
    expect(document.querySelector('.inspector, .history, .log')).toBeNull();
  });

  it.each<[SessionConfig['kind'], number, boolean, boolean]>([
    ['tcp_client', 3, true, false],
    ['tcp_server', 3, true, true],
    ['serial', 3, true, false],
    ['mqtt', 2, false, false],
    ['modbus_tcp', 1, false, false],
  ])('%s: %d inspector cards, composer %s, target %s', (kind, cards, composer, target) => {
    renderPage(<SessionView {...props(tab('x', defaultConfig(kind)))} />);
    expect(document.querySelectorAll('.inspector > .card, .inspector .inspector-form')).toHaveLength(cards);
    expect(document.querySelector('.composer') !== null).toBe(composer);
    expect(document.querySelector('.composer-head select') !== null).toBe(target);
    expect(document.querySelector('.stage')!.classList.contains('modbus-stage')).toBe(kind === 'modbus_tcp');
  });

  it('folds both panes to rails and back, and the settings keep working', () => {
    renderPage(<SessionView {...props(tab('x'))} />);
    const display = () => within(screen.getByRole('radiogroup', { name: 'Display' }));
    fireEvent.click(display().getByRole('button', { name: 'HEX' }));
    expect(stored('quillmoor.rx')).toMatchObject({ mode: 'hex' });
    fireEvent.click(screen.getByRole('button', { name: 'Collapse left pane' }));
    fireEvent.click(screen.getByRole('button', { name: 'Collapse right pane' }));
    const stage = document.querySelector('.stage')!;
    expect(stage.className).toBe('stage has-history left-closed right-closed');
    expect(document.querySelector('.inspector, .history')).toBeNull();
    expect(document.querySelectorAll('.pane-rail')).toHaveLength(2);
    fireEvent.click(screen.getByRole('button', { name: 'Expand left pane' }));
    expect(display().getByRole('button', { name: 'HEX' }).getAttribute('aria-pressed')).toBe('true');
  });

  it('a pick puts the payload into the composer and switches the encoding', () => {
    localStorage.setItem('quillmoor.sends', JSON.stringify([{ id: 'h1', ts: '09:00:00', mode: 'hex', payload: '00 01', count: 1, direction: 'rx' }]));
    localStorage.setItem('quillmoor.tx', JSON.stringify({ mode: 'ascii' }));
    renderPage(<SessionView {...props(tab('x'))} />);
    fireEvent.click(document.querySelector('.history-item.rx')!);
    expect((document.querySelector('.composer textarea') as HTMLTextAreaElement).value).toBe('00 01');
    expect(stored('quillmoor.tx')).toMatchObject({ mode: 'hex' });
  });
});

describe('SessionView keeps what was typed in each tab', () => {
  const composer = () => document.querySelector('.composer textarea') as HTMLTextAreaElement;
  const encoding = () => screen.getByRole('radiogroup', { name: 'Encoding' }).querySelector('[aria-pressed=true]')!.textContent;
  const mqttFields = () => {
    const panel = document.querySelector('.mqtt') as HTMLElement;
    const value = (label: string) => (within(panel).getByLabelText(label) as HTMLInputElement | HTMLSelectElement).value;
    return {
      topic: value('Topic'),
      qos: value('QoS'),
      mode: value('Payload'),
      retain: (panel.querySelector('.check input') as HTMLInputElement).checked,
      payload: (panel.querySelector('textarea') as HTMLTextAreaElement).value,
    };
  };

  it('the composer\'s text and encoding and the MQTT panel\'s fields, across other tabs', () => {
    localStorage.setItem('quillmoor.tx', JSON.stringify({ mode: 'ascii' }));
    const tcp = tab('tcp');
    const mqtt = tab('mqtt', defaultConfig('mqtt'));
    const serial = tab('serial', defaultConfig('serial'));
    const view = renderPage(<SessionView {...props(tcp)} />);
    fireEvent.change(composer(), { target: { value: 'draft 123' } });

    view.rerender(<SessionView {...props(mqtt)} />);
    const panel = document.querySelector('.mqtt') as HTMLElement;
    fireEvent.change(within(panel).getByLabelText('Topic'), { target: { value: 'sensors/temp' } });
    fireEvent.change(within(panel).getByLabelText('QoS'), { target: { value: '2' } });
    fireEvent.change(within(panel).getByLabelText('Payload'), { target: { value: 'hex' } });
    fireEvent.click(panel.querySelector('.check input')!);
    fireEvent.change(panel.querySelector('textarea')!, { target: { value: '7B 7D' } });
    const set = { topic: 'sensors/temp', qos: '2', mode: 'hex', retain: true, payload: '7B 7D' };
    expect(mqttFields()).toEqual(set);

    // A new tab starts empty; its encoding changed there is the page's.
    view.rerender(<SessionView {...props(serial)} />);
    expect(composer().value).toBe('');
    fireEvent.click(screen.getByRole('radiogroup', { name: 'Encoding' }).querySelector('button')!);
    expect(encoding()).toBe('HEX');
    fireEvent.change(composer(), { target: { value: '01 02' } });

    view.rerender(<SessionView {...props(tcp)} />);
    expect(composer().value).toBe('draft 123');
    expect(encoding()).toBe('ASCII');
    view.rerender(<SessionView {...props(mqtt)} />);
    expect(mqttFields()).toEqual(set);
    view.rerender(<SessionView {...props(serial)} />);
    expect(composer().value).toBe('01 02');
    expect(encoding()).toBe('HEX');
  });

  it('a pick goes into the composer shown, and into one shown later only when nothing is typed there', () => {
    localStorage.setItem('quillmoor.sends', JSON.stringify([{ id: 'h1', ts: '09:00:00', mode: 'hex', payload: '00 01', count: 1, direction: 'rx' }]));
    const typed = tab('typed');
    const blank = tab('blank');
    const mqtt = tab('mqtt', defaultConfig('mqtt'));
    const view = renderPage(<SessionView {...props(typed)} />);
    fireEvent.change(composer(), { target: { value: 'kept' } });
    view.rerender(<SessionView {...props(blank)} />);
    view.rerender(<SessionView {...props(mqtt)} />);
    fireEvent.click(document.querySelector('.history-item')!);
    view.rerender(<SessionView {...props(typed)} />);
    expect(composer().value).toBe('kept');
    view.rerender(<SessionView {...props(blank)} />);
    expect(composer().value).toBe('00 01');
  });
});

describe('SessionView scrolls each tab\'s inspector on its own', () => {
  it('keeps each tab\'s position, also across a fold, and opens a new tab at the top', () => {
    const [tcp, serial, udp] = [tab('tcp'), tab('serial', defaultConfig('serial')), tab('udp', defaultConfig('udp'))];
    const inspector = () => document.querySelector('.inspector')!;
    const scroll = (top: number) => {
      inspector().scrollTop = top;
      fireEvent.scroll(inspector());
    };
    const view = renderPage(<SessionView {...props(tcp)} />);
    scroll(199);
    view.rerender(<SessionView {...props(serial)} />);
    expect(inspector().scrollTop).toBe(0);
    scroll(50);
    view.rerender(<SessionView {...props(tcp)} />);
    expect(inspector().scrollTop).toBe(199);
    fireEvent.click(screen.getByRole('button', { name: 'Collapse left pane' }));
    fireEvent.click(screen.getByRole('button', { name: 'Expand left pane' }));
    expect(inspector().scrollTop).toBe(199);
    view.rerender(<SessionView {...props(serial)} />);
    expect(inspector().scrollTop).toBe(50);
    view.rerender(<SessionView {...props(udp)} />);
    expect(inspector().scrollTop).toBe(0);
  });
});

describe('SessionView hands the page root', () => {
  it('each send with the send card\'s encoding and CRC switch and the chosen client', async () => {
    localStorage.setItem('quillmoor.tx', JSON.stringify({ mode: 'hex', suffix: 'none' }));
    const onSend = vi.fn((..._args: unknown[]) => Promise.resolve(null));
    const server = tab('x', defaultConfig('tcp_server'));
    const clients = [{ id: 'c1', peer: '127.0.0.1:5001' }];
    renderPage(<SessionView {...sessionViewProps({ ...server, state: 'connected', clients }, { onSend })} />);
    fireEvent.change(document.querySelector('.composer-head select')!, { target: { value: 'c1' } });
    fireEvent.change(document.querySelector('.composer textarea')!, { target: { value: '01 03' } });
    const send = async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Send' }));
      await act(async () => {});
    };
    await send();
    expect(onSend).toHaveBeenLastCalledWith('01 03', 'hex', false, 'c1');
    fireEvent.click(screen.getByRole('button', { name: 'CRC16' }));
    fireEvent.click(within(screen.getByRole('radiogroup', { name: 'Encoding' })).getByRole('button', { name: 'ASCII' }));
    await send();
    expect(onSend).toHaveBeenLastCalledWith('01 03', 'ascii', true, 'c1');
  });

  it('each Modbus read with the tab\'s id in front of the request', async () => {
    const onRead = vi.fn((_id: string, _request: unknown) => Promise.resolve({ values: [0], text: '' }) as never);
    const modbus = tab('mb7', defaultConfig('modbus_tcp'));
    renderPage(<SessionView {...sessionViewProps({ ...modbus, state: 'connected' }, { onRead })} />);
    await waitFor(() => expect(onRead).toHaveBeenCalled());
    expect(onRead.mock.calls[0]![0]).toBe('mb7');
    expect(onRead.mock.calls[0]![1]).toMatchObject({ slave: modbus.modbus!.polls[0]!.slave, function: modbus.modbus!.polls[0]!.fn });
  });
});

describe('SessionView repeat and Disconnect', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());
  const advance = (ms: number) =>
    act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });

  // The backend refuses a send once the session is closing; the state event comes later.
  it.each([
    ['between two sends', false],
    ['while a send is under way', true],
  ])('Disconnect pressed %s stops the repeat at once and shows no refusal', async (_name, inFlight) => {
    localStorage.setItem('quillmoor.tx', JSON.stringify({ mode: 'ascii', repeatMs: 50 }));
    let closed = false;
    let refuse: (() => void) | null = null;
    const onSend = vi.fn(() =>
      closed
        ? Promise.reject('会话未连接')
        : new Promise<null>((resolve, reject) => {
            if (inFlight) refuse = () => reject('会话未连接');
            else resolve(null);
          }),
    );
    const onDisconnect = vi.fn(() => {
      closed = true;
    });
    const connected = tab('x', defaultConfig('tcp_client'));
    const view = renderPage(<SessionView {...sessionViewProps({ ...connected, state: 'connected' }, { onSend, onDisconnect })} />);
    fireEvent.change(document.querySelector('.composer textarea')!, { target: { value: 'ping' } });
    fireEvent.click(screen.getByRole('button', { name: 'Repeat' }));
    await advance(50);
    expect(onSend).toHaveBeenCalledTimes(1);

    fireEvent.click(screen.getByRole('button', { name: 'Disconnect' }));
    expect(onDisconnect).toHaveBeenCalledTimes(1);
    if (refuse) await act(async () => refuse!());
    await advance(500);
    expect(onSend).toHaveBeenCalledTimes(1);
    expect(document.querySelector('.composer .error-text')!.textContent).toBe('');
    expect(screen.getByRole('button', { name: 'Repeat' })).toBeTruthy();

    // The state event that follows keeps it stopped.
    view.rerender(<SessionView {...sessionViewProps({ ...connected, state: 'disconnecting' }, { onSend, onDisconnect })} />);
    await advance(500);
    expect(onSend).toHaveBeenCalledTimes(1);
    expect(document.querySelector('.composer .error-text')!.textContent).toBe('');
  });
});
