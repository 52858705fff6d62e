import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FrameDirection, SessionState } from '../bridge/types';
import { renderPage } from '../frames/testing';
import type { TabFrame } from '../sessions/tabs';
import { TrafficView } from './TrafficView';

vi.mock('../frames/download', () => ({ downloadText: vi.fn() }));
import { downloadText } from '../frames/download';

const utf8 = (s: string) => Array.from(new TextEncoder().encode(s));

let seq = 0;
function frame(direction: FrameDirection, bytes: number[], text: string | null = null, peer: string | null = null): TabFrame {
  return { session_id: 's1', ts: '10:00:00.001', direction, bytes: Uint8Array.from(bytes), text, peer, seq: seq++ };
}

interface Options {
  frames?: TabFrame[];
  paused?: boolean;
  mode?: string;
  showRx?: boolean;
  showTx?: boolean;
  state?: SessionState;
  detail?: string;
  onClear?: () => void;
}

function view(o: Options) {
  return (
    <TrafficView
      frames={o.frames ?? []}
      paused={o.paused ?? false}
      mode={o.mode ?? 'both'}
      wrap
      showTime
      showPeer
      showRx={o.showRx ?? true}
      showTx={o.showTx ?? true}
      filename="TCP client 1.txt"
      summary="127.0.0.1:9000"
      state={o.state ?? 'connected'}
      detail={o.detail ?? ''}
      onClear={o.onClear ?? (() => {})}
      initialRect={{ width: 800, height: 400 }}
    />
  );
}

beforeEach(() => {
  seq = 0;
});
afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

const foot = () => document.querySelector('.log-foot > span')!.textContent;
const rowTexts = () => Array.from(document.querySelectorAll('.frame')).map((r) => r.textContent);

describe('TrafficView rows and counts', () => {
  const frames = () => [
    frame('rx', [0x4f, 0x4b], null, '127.0.0.1:5000'),
    frame('tx', [1, 2, 3]),
    frame('info', [], '已连接 127.0.0.1:9000'),
    frame('rx', [0xff]),
  ];

  it.each([
    ['everything', true, true, 4, '48 69'],
    ['without received rows', false, true, 2, ''],
    ['without sent rows', true, false, 3, ''],
  ])('lists %s and counts the whole list', (_name, showRx, showTx, shown) => {
    renderPage(view({ frames: frames(), showRx, showTx }));
    expect(document.querySelectorAll('.frame')).toHaveLength(shown);
    expect(foot()).toBe(`Showing ${shown} / 4 · RX 2 pkts / 3 B · TX 1 pkts / 3 B`);
  });

  it('draws every frame as text, markup included, with its direction as a class', () => {
    renderPage(view({ frames: [frame('rx', utf8('<img src=x onerror=alert(1)>')), frame('error', [], 'x')] }));
    expect(document.querySelector('img')).toBeNull();
    expect(document.querySelector('.frame.rx .body')!.textContent).toContain('<img src=x onerror=alert(1)>');
    expect(document.querySelector('.frame.error')).not.toBeNull();
  });

  it('draws a JSON payload as tokens under its topic, its strings as text', () => {
    renderPage(view({ frames: [frame('rx', utf8('{"a":1,"b":"<b>x</b>"}'), 'sensors/t1')] }));
    const body = document.querySelector('.frame.rx .body.json')!;
    expect(body.querySelector('.json-topic')!.textContent).toBe('sensors/t1');
    expect(body.querySelector('.json-topic br')).not.toBeNull();
    expect(Array.from(body.querySelectorAll('.json-key'), (k) => k.textContent)).toEqual(['"a":', '"b":']);
    expect(body.querySelector('.json-number')!.textContent).toBe('1');
    expect(body.querySelector('.json-string')!.textContent).toBe('"<b>x</b>"');
    expect(body.querySelector('b')).toBeNull();
    expect(body.textContent).toBe('sensors/t1{\n  "a": 1,\n  "b": "<b>x</b>"\n}');
  });

  it('draws the drawn rows again in another mode, and info texts in the page language', () => {
    const frames = [frame('rx', [0x4f, 0x4b], null, '127.0.0.1:5000'), frame('info', [], '已连接 127.0.0.1:9000')];
    const page = renderPage(view({ frames }));
    expect(rowTexts()).toEqual([
      '10:00:00.001RX4f 4b    OK127.0.0.1:5000',
      '10:00:00.001InfoConnected to 127.0.0.1:9000',
    ]);
    page.rerender(view({ frames, mode: 'hex' }));
    expect(document.querySelector('.frame.rx .body')!.textContent).toBe('4f 4b');
  });

  it('renders thousands of frames as a window of rows', () => {
    const many = Array.from({ length: 5000 }, (_, i) => frame('rx', [i & 0xff]));
    renderPage(view({ frames: many }));
    const drawn = document.querySelectorAll('.frame').length;
    expect(drawn).toBeGreaterThan(5);
    expect(drawn).toBeLessThan(200);
    expect(foot()).toContain('Showing 5000 / 5000');
  });

  // jsdom scrolls nothing, so the rows drawn are the ones worked out in the render itself.
  it.each([
    ['a log that follows draws the newest rows in the render that brings them', false],
    ['a paused log keeps the rows it shows while rows arrive', true],
  ])('%s', (_name, paused) => {
    const drawn = () => Array.from(document.querySelectorAll<HTMLElement>('.frame')).map((r) => Number(r.dataset.seq));
    const many = Array.from({ length: 300 }, () => frame('rx', [1]));
    const page = renderPage(view({ frames: many, paused }));
    const before = drawn();
    page.rerender(view({ frames: [...many, ...Array.from({ length: 20 }, () => frame('rx', [2]))], paused }));
    if (paused) {
      expect(before[0]).toBe(0);
      expect(drawn()).toEqual(before);
    } else {
      expect(before.at(-1)).toBe(299);
      expect(drawn().at(-1)).toBe(319);
    }
  });

  it('goes to the newest row when autoscroll is turned on, with no row come since', () => {
    const drawn = () => Array.from(document.querySelectorAll<HTMLElement>('.frame')).map((r) => Number(r.dataset.seq));
    const many = Array.from({ length: 300 }, () => frame('rx', [1]));
    const page = renderPage(view({ frames: many, paused: true }));
    expect(drawn()[0]).toBe(0);
    page.rerender(view({ frames: many, paused: false }));
    expect(drawn().at(-1)).toBe(299);
  });

  it('shows the placeholder when every row is filtered out, and export stays on', () => {
    renderPage(view({ frames: [frame('rx', [1])], showRx: false }));
    expect(screen.getByText('No traffic yet')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Export' }));
    expect(downloadText).toHaveBeenCalledWith('TCP client 1.txt', '10:00:00.001  RX  01');
  });

  it('exports the whole list with translated texts; nothing to export when empty', () => {
    const { rerender } = renderPage(view({ frames: [] }));
    expect((screen.getByRole('button', { name: 'Export' }) as HTMLButtonElement).disabled).toBe(true);
    rerender(view({ frames: [frame('info', [], '已连接 127.0.0.1:9000'), frame('tx', [0x41], null, 'c1')], showTx: false }));
    fireEvent.click(screen.getByRole('button', { name: 'Export' }));
    const [name, text] = vi.mocked(downloadText).mock.calls[0]!;
    expect(name).toBe('TCP client 1.txt');
    const lines = text.split('\n');
    expect(lines).toHaveLength(2);
    expect(lines[0]).toMatch(/^10:00:00\.001 {2}Info {4}\S/);
    expect(lines[0]).not.toContain('已连接');
    expect(lines[1]).toBe('10:00:00.001  TX  41  c1');
  });

  it('exports the peer as the row draws it and leaves the stored frames as they came', () => {
    const all = frame('tx', [0x41], '全部客户端', '全部客户端');
    // A topic of that name is a peer's own text, never translated.
    const topic = frame('rx', [0x42], '主题 全部客户端 QoS 0', '全部客户端');
    const frames = [all, topic];
    renderPage(view({ frames }));
    fireEvent.click(screen.getByRole('button', { name: 'Export' }));
    const lines = vi.mocked(downloadText).mock.calls[0]![1].split('\n');
    expect(lines[0]).toBe('10:00:00.001  TX  41  All clients  All clients');
    expect(lines[1]).toMatch(/^10:00:00\.001 {2}RX {2}42 {2}\S.* {2}全部客户端$/u);
    expect(lines[1]).not.toContain('主题');
    expect(rowTexts()[0]).toContain('All clients');
    expect(frames).toEqual([all, topic]);
    expect([all.text, all.peer]).toEqual(['全部客户端', '全部客户端']);
  });

  it('shows the state and its detail in the pill', () => {
    const { rerender } = renderPage(view({ state: 'connecting', detail: 'connectingNow' }));
    const pill = document.querySelector('.status.connecting')!;
    expect(pill.querySelector('.dot.connecting')).not.toBeNull();
    expect(pill.textContent).toBe('Connecting');
    rerender(view({ state: 'error', detail: 'some text no template knows' }));
    expect(document.querySelector('.status.error')!.textContent).toBe('Error · some text no template knows');
  });
});

describe('TrafficView context menu', () => {
  const open = (x = 100, y = 100) => {
    fireEvent.contextMenu(document.querySelector('.frame')!, { clientX: x, clientY: y });
    return document.querySelector('.ctx-menu') as HTMLElement | null;
  };

  it.each([
    ['a press outside', () => fireEvent.mouseDown(document.body), false],
    ['a scroll anywhere', () => fireEvent.scroll(document.querySelector('.rows')!), false],
    ['a key', () => fireEvent.keyDown(document.body, { key: 'Escape' }), false],
    ['a press inside', () => fireEvent.mouseDown(document.querySelector('.ctx-menu button')!), true],
  ])('%s', (_name, act, stays) => {
    renderPage(view({ frames: [frame('rx', [1])] }));
    expect(open()).not.toBeNull();
    act();
    expect(document.querySelector('.ctx-menu') !== null).toBe(stays);
  });

  it.each([
    [1270, 810, 1280 - 160, 820 - 84],
    [2, 3, 8, 8],
  ])('opened at %d,%d stands at %d,%d', (x, y, left, top) => {
    vi.spyOn(window, 'innerWidth', 'get').mockReturnValue(1280);
    vi.spyOn(window, 'innerHeight', 'get').mockReturnValue(820);
    renderPage(view({ frames: [frame('rx', [1])] }));
    const menu = open(x, y)!;
    expect([menu.style.left, menu.style.top]).toEqual([`${left}px`, `${top}px`]);
  });

  it('copies the row when nothing is selected, through the fallback when the clipboard refuses', async () => {
    const writeText = vi.fn(() => Promise.reject(new Error('not allowed')));
    vi.stubGlobal('navigator', Object.assign(Object.create(navigator), { clipboard: { writeText } }));
    const copied: string[] = [];
    document.execCommand = vi.fn((command: string) => {
      if (command === 'copy') copied.push(document.querySelector('textarea')!.value);
      return true;
    });
    renderPage(view({ frames: [frame('rx', [0x4f, 0x4b], null, 'p1')] }));
    open();
    fireEvent.click(screen.getByRole('menuitem', { name: 'Copy' }));
    await act(async () => {});
    expect(writeText).toHaveBeenCalledTimes(1);
    expect(copied).toEqual([rowTexts()[0]]);
    expect(copied[0]).toContain('4f 4b    OK');
    expect(document.querySelector('textarea')).toBeNull();
    expect(document.querySelector('.ctx-menu')).toBeNull();
    vi.unstubAllGlobals();
  });

  it('after Select all, Copy and Ctrl+C take every listed row, not only the drawn ones, until a press', async () => {
    const writeText = vi.fn((_text: string) => Promise.resolve());
    vi.stubGlobal('navigator', Object.assign(Object.create(navigator), { clipboard: { writeText } }));
    const many = Array.from({ length: 300 }, (_, n) => frame(n === 7 ? 'tx' : 'rx', utf8(`n${String(n).padStart(3, '0')}`)));
    renderPage(view({ frames: many, showTx: false }));
    expect(document.querySelectorAll('.frame').length).toBeLessThan(100);
    const menu = (item: string) => {
      open();
      fireEvent.click(screen.getByRole('menuitem', { name: item }));
    };
    const rxRow = (n: number) => `10:00:00.001\nRX\n${utf8(`n${String(n).padStart(3, '0')}`).map((b) => b.toString(16)).join(' ')}    n${String(n).padStart(3, '0')}\n`;
    const whole = many.map((_, n) => (n === 7 ? '' : rxRow(n))).join('');

    menu('Select all');
    expect(window.getSelection()!.toString()).not.toBe('');
    menu('Copy');
    await act(async () => {});
    expect(writeText).toHaveBeenLastCalledWith(whole);

    const setData = vi.fn();
    const copy = () => fireEvent.copy(document.querySelector('.frame .body')!, { clipboardData: { setData } });
    copy();
    expect(setData).toHaveBeenCalledWith('text/plain', whole);

    // A press of the main button starts a new selection: copies are the engine's own again.
    fireEvent.mouseDown(document.querySelector('.frame .body')!, { button: 0 });
    setData.mockClear();
    copy();
    expect(setData).not.toHaveBeenCalled();
    window.getSelection()!.removeAllRanges();
    menu('Copy');
    await act(async () => {});
    expect(writeText).toHaveBeenLastCalledWith(document.querySelector<HTMLElement>('.frame')!.textContent);
    vi.unstubAllGlobals();
  });
});
