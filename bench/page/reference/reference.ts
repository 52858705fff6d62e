// The benchmark's reference page: what plain DOM in the same engine does with the same events.
// It takes frames through the same bridge, keeps the newest 5000 per tab, applies them once per
// animation frame and lays out only the rows of the shown tab that are in view, with as many rows
// beyond the view as ours draws. Each row shows what ours shows (time, direction, the body in
// both forms, peer), wrapped the same way, and its height is worked out as it is drawn: the
// body's lines counted with ours' line rule in the body's column, whose width is measured once
// for each width of the log and each peer, so a small frame's row is as tall as it is drawn and
// a large frame that wraps to dozens of lines is laid out only while it is among the newest rows
// that fill the view.
import type { FrameEvent, FrameEventJson } from '../../../ui/src/bridge/types';
import { renderFrame } from '../../../ui/src/frames/render';
import { bodyLines, bytesBody, bytesLines } from '../../../ui/src/traffic/rowSize';

interface Row {
  seq: number;
  event: FrameEvent;
  lines: number; // at the width they were counted for
  body?: string;
}

interface Bridge {
  invoke(cmd: string, args: unknown): Promise<unknown>;
  listen(event: string, handler: (e: { payload: unknown }) => void): Promise<() => void>;
}

const CAP = 5000;
const LINE_PX = 16;
const ROW_PAD_PX = 6;
// The rows area's padding above the first row, as in the stylesheet.
const ROWS_PAD_START = 8;
// Rows laid out beyond the view at either end, as ours: one while the log follows its newest
// row, which moves by whole batches, three for a smooth scroll otherwise.
const OVERSCAN = 3;
const FOLLOWING_OVERSCAN = 1;
// The English labels, as ours shows them with the language the benchmark sets.
const DIRECTION: Record<string, string> = { tx: 'TX', rx: 'RX', info: 'Info', error: 'Error' };

class Tab {
  rows: Row[] = [];
  nextSeq = 0;
  rxPackets = 0;
  rxBytes = 0;
  constructor(
    readonly id: string,
    readonly button: HTMLButtonElement,
  ) {}
}

const tabs = new Map<string, Tab>();
let shown: Tab | null = null;
let pending: FrameEvent[] = [];
let scheduled = false;
let follow = true;
// The width of a character, and the characters a body's line holds by the peer beside it.
let charWidth = 0;
const perLineByPeer = new Map<string, number>();

const bar = document.querySelector<HTMLElement>('.tabs')!;
const scroller = document.querySelector<HTMLElement>('.rows')!;
const foot = document.querySelector<HTMLElement>('.log-foot span')!;
const before = document.createElement('div');
const after = document.createElement('div');
before.className = after.className = 'rows-spacer';
scroller.append(before, after);
// The rows now in the document, oldest first: a contiguous run of one tab's sequence numbers.
let drawn: { seq: number; el: HTMLElement }[] = [];

// The log takes the size of ours in the same window, passed by the benchmark.
const size = new URLSearchParams(location.search);
for (const key of ['left', 'top', 'width', 'height'])
  if (size.has(key)) document.documentElement.style.setProperty(`--${key}`, `${size.get(key)}px`);

function bodyText(row: Row): string {
  row.body ??= renderFrame(row.event, 'both').text;
  return row.body;
}

// The body's column narrows by the peer's width: measured once for each peer (and each width
// of the log) in a row drawn as the log draws one.
function charsPerLine(event: FrameEvent): number {
  const peer = event.peer ?? '';
  let perLine = perLineByPeer.get(peer);
  if (perLine === undefined) {
    const row = rowElement({ seq: -1, event: { ...event, bytes: new Uint8Array(0), text: '' }, lines: 1, body: '' });
    // In the flow, so that it is as wide as the rows are, beside a scroll bar or not; taken out
    // again before anything is drawn.
    row.style.visibility = 'hidden';
    scroller.append(row);
    const width = row.querySelector('.body')!.getBoundingClientRect().width;
    row.remove();
    perLine = charWidth > 0 ? Math.max(1, Math.floor(width / charWidth + 1e-3)) : 80;
    perLineByPeer.set(peer, perLine);
  }
  return perLine;
}

// Lines of a row's body as the log breaks them: after spaces, and inside a run only where it is
// wider than the column.
function countLines(row: Row): number {
  const { event } = row;
  const perLine = charsPerLine(event);
  const shown = event.bytes.length > 0 ? bytesBody(event.bytes, 'both') : null;
  const lines = shown && shown !== 'measured' ? bytesLines(event.bytes, shown, perLine) : bodyLines(bodyText(row), perLine);
  return lines ?? Math.max(1, Math.ceil(bodyText(row).length / perLine));
}

function rowHeight(row: Row): number {
  return row.lines * LINE_PX + ROW_PAD_PX;
}

function rowElement(row: Row): HTMLElement {
  const el = document.createElement('div');
  el.className = `frame ${row.event.direction}`;
  el.dataset.seq = String(row.seq);
  const parts: [string, string][] = [
    ['ts', row.event.ts],
    ['dir', DIRECTION[row.event.direction] ?? row.event.direction],
    ['body', bodyText(row)],
    ['peer', row.event.peer ?? ''],
  ];
  for (const [name, text] of parts) {
    const span = document.createElement('span');
    span.className = name;
    span.textContent = text;
    el.append(span);
  }
  return el;
}

// The rows [first, last] of the shown tab in the document, between spacers of the estimated
// heights of the rows around them; rows already there stay.
function layOut(tab: Tab, first: number, last: number, above: number, below: number) {
  const firstSeq = tab.rows[first]?.seq ?? 0;
  const lastSeq = last >= first ? tab.rows[last]!.seq : firstSeq - 1;
  while (drawn.length > 0 && (drawn[0]!.seq < firstSeq || drawn[0]!.seq > lastSeq)) drawn.shift()!.el.remove();
  while (drawn.length > 0 && drawn[drawn.length - 1]!.seq > lastSeq) drawn.pop()!.el.remove();
  const base = tab.rows[0]?.seq ?? 0;
  const make = (from: number, to: number) => {
    const made: { seq: number; el: HTMLElement }[] = [];
    for (let seq = from; seq <= to; seq++) made.push({ seq, el: rowElement(tab.rows[seq - base]!) });
    return made;
  };
  if (drawn.length === 0) {
    drawn = make(firstSeq, lastSeq);
    after.before(...drawn.map((d) => d.el));
  } else {
    const head = make(firstSeq, drawn[0]!.seq - 1);
    const tail = make(drawn[drawn.length - 1]!.seq + 1, lastSeq);
    drawn[0]!.el.before(...head.map((d) => d.el));
    after.before(...tail.map((d) => d.el));
    drawn = [...head, ...drawn, ...tail];
  }
  before.style.height = `${above}px`;
  after.style.height = `${below}px`;
}

function draw() {
  const tab = shown;
  if (!tab) return;
  const rows = tab.rows;
  if (rows.length === 0) return layOut(tab, 0, -1, 0, 0);
  const view = scroller.clientHeight;
  let first: number;
  let last: number;
  let above = 0;
  let below = 0;
  if (follow) {
    // The newest rows that fill the view, laid out from the bottom up.
    last = rows.length - 1;
    let filled = 0;
    first = rows.length;
    while (first > 0 && filled < view) filled += rowHeight(rows[--first]!);
    first = Math.max(0, first - FOLLOWING_OVERSCAN);
    for (let i = 0; i < first; i++) above += rowHeight(rows[i]!);
  } else {
    const top = scroller.scrollTop - ROWS_PAD_START;
    first = 0;
    while (first < rows.length - 1 && above + rowHeight(rows[first]!) <= top) above += rowHeight(rows[first++]!);
    last = first;
    let filled = above + rowHeight(rows[first]!);
    while (last < rows.length - 1 && filled < top + view) filled += rowHeight(rows[++last]!);
    const from = Math.max(0, first - OVERSCAN);
    for (let i = from; i < first; i++) above -= rowHeight(rows[i]!);
    first = from;
    last = Math.min(rows.length - 1, last + OVERSCAN);
    for (let i = last + 1; i < rows.length; i++) below += rowHeight(rows[i]!);
  }
  layOut(tab, first, last, above, below);
  if (follow) scroller.scrollTop = scroller.scrollHeight;
  foot.textContent = `${rows.length} frames · RX ${tab.rxPackets} packets, ${tab.rxBytes} bytes`;
}

function schedule() {
  if (scheduled) return;
  scheduled = true;
  requestAnimationFrame(flush);
}

function flush() {
  scheduled = false;
  const batch = pending;
  pending = [];
  let shownChanged = false;
  const taken = new Set<Tab>();
  for (const event of batch) {
    const tab = tabs.get(event.session_id);
    if (!tab) continue;
    const row: Row = { seq: tab.nextSeq++, event, lines: 1 };
    row.lines = countLines(row);
    tab.rows.push(row);
    if (event.direction === 'rx') {
      tab.rxPackets++;
      tab.rxBytes += event.bytes.length;
    }
    taken.add(tab);
    if (tab === shown) shownChanged = true;
  }
  for (const tab of taken) if (tab.rows.length > CAP) tab.rows.splice(0, tab.rows.length - CAP);
  if (shownChanged) draw();
}

function show(tab: Tab) {
  for (const d of drawn) d.el.remove();
  drawn = [];
  shown?.button.classList.remove('active');
  shown = tab;
  tab.button.classList.add('active');
  follow = true;
  draw();
}

function measure() {
  // A run of characters in the rows' font gives the width of a character.
  const sample = document.createElement('span');
  sample.className = 'body';
  sample.style.position = 'absolute';
  sample.style.visibility = 'hidden';
  sample.style.whiteSpace = 'pre';
  sample.textContent = '0'.repeat(100);
  scroller.append(sample);
  charWidth = sample.getBoundingClientRect().width / 100;
  sample.remove();
  perLineByPeer.clear();
  for (const tab of tabs.values()) for (const row of tab.rows) row.lines = countLines(row);
}

let nextTab = 1;
function addTab(): string {
  const id = `reference-${nextTab++}`;
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'tab';
  button.textContent = `TCP client ${id}`;
  const tab = new Tab(id, button);
  button.addEventListener('click', () => show(tab));
  tabs.set(id, tab);
  bar.append(button);
  show(tab);
  return id;
}

// Every tab closed, as ours' close buttons do: its session closed and its frames let go, by
// dropping them as a plain page does.
function closeAll() {
  for (const tab of tabs.values()) {
    tab.button.remove();
    void bridge.invoke('session_close', { request: { session_id: tab.id } }).catch(() => {});
  }
  tabs.clear();
  pending = [];
  for (const d of drawn) d.el.remove();
  drawn = [];
  shown = null;
  before.style.height = after.style.height = '0px';
  foot.textContent = '';
}

scroller.addEventListener('scroll', () => {
  follow = scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 2;
  if (!follow) requestAnimationFrame(draw);
});
new ResizeObserver(() => {
  measure();
  draw();
}).observe(scroller);

const bridge = (window as unknown as { __TARNWICK__: Bridge }).__TARNWICK__;
void bridge.listen('session://frame', (e) => {
  // The bytes as ours keeps them, which is what its formatting reads.
  const event = e.payload as FrameEventJson;
  pending.push({ ...event, bytes: new Uint8Array(event.bytes) });
  schedule();
});
// The drawn rows whose height is not the one worked out for them, for the benchmark to check
// its reference by.
function missized(): [number, number, number, number][] {
  const base = shown?.rows[0]?.seq ?? 0;
  const out: [number, number, number, number][] = [];
  for (const d of drawn) {
    const row = shown?.rows[d.seq - base];
    const height = d.el.getBoundingClientRect().height;
    if (row !== undefined && Math.abs(height - rowHeight(row)) > 0.5)
      out.push([d.seq, row.event.bytes.length, rowHeight(row), height]);
  }
  return out;
}

(window as unknown as { __reference: unknown }).__reference = {
  addTab,
  closeAll,
  missized,
  tabIds: () => [...tabs.keys()],
};
