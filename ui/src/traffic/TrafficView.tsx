// A session's log: head with the state, the virtualised rows, the right-click menu and the foot
// with counts, clear and export.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState, type ClipboardEvent, type MouseEvent } from 'react';
import { flushSync } from 'react-dom';
import type { FrameDirection, SessionState } from '../bridge/types';
import { downloadText } from '../frames/download';
import { exportLines } from '../frames/render';
import { translateMessage, translatePeer } from '../i18n/backendMessages';
import { useI18n } from '../i18n/I18nProvider';
import type { Frames } from '../sessions/frameList';
import type { TabFrame } from '../sessions/tabs';
import { ContextMenu, menuPosition, type MenuState } from './ContextMenu';
import { copyText } from './copyText';
import { logText } from './logText';
import { statusText } from './statusText';
import { fillRow, rowBody } from './rowCells';
import { heightTable } from './rowHeights';
import { bytesBody, rowHeight, type RowLayout, type RowMetrics } from './rowSize';
import { indexOfSeq, planRows, rowAt, rowWindow, setRowHeight, totalHeight, type RowPlan, type RowWindow } from './rowWindow';

interface Rect {
  width: number;
  height: number;
}

interface Props {
  frames: Frames<TabFrame>;
  paused: boolean;
  mode: string;
  wrap: boolean;
  showTime: boolean;
  showPeer: boolean;
  showRx: boolean;
  showTx: boolean;
  filename: string;
  summary: string;
  state: SessionState;
  detail: string;
  onClear: () => void;
  // The size of the rows area before it is measured; tests give one, since jsdom has no layout.
  initialRect?: Rect;
}

export interface TrafficStats {
  rxPackets: number;
  rxBytes: number;
  txPackets: number;
  txBytes: number;
}

export function trafficStats(frames: Frames<TabFrame>): TrafficStats {
  const s = { rxPackets: 0, rxBytes: 0, txPackets: 0, txBytes: 0 };
  for (let i = 0; i < frames.length; i++) {
    const f = frames.at(i)!;
    if (f.direction === 'rx') {
      s.rxPackets++;
      s.rxBytes += f.bytes.length;
    } else if (f.direction === 'tx') {
      s.txPackets++;
      s.txBytes += f.bytes.length;
    }
  }
  return s;
}

const rowEstimate = 22;
const rowsPadStart = 8;
const rowsPadEnd = 12;
// Rows drawn beyond the view at either end: enough for a smooth scroll, few enough that a batch
// lays out little more than what is seen. A log that follows its newest row moves by whole
// batches, never smoothly, and a large frame's row runs to dozens of lines: one row above the
// view is all it draws.
const overscan = 3;
const followingOverscan = 1;
const directions = ['rx', 'tx', 'info', 'error'] as const;

// What the row grid and the monospace font measure in the window: read from the hidden probe
// beside the rows, once for each width of the rows and each language. The newest reading is kept
// for the next log shown, so that a tab switch draws its rows at their heights at once.
let lastMetrics: RowMetrics | null = null;
// Likewise the size of the rows area, so that a log shown anew draws the rows at its end in its
// first render rather than none (its size is read only once it is in the page).
let lastRect: Rect | null = null;

function readMetrics(probe: HTMLElement | null, rows: HTMLElement | null): RowMetrics | null {
  if (!probe || !rows) return null;
  const digits = probe.firstElementChild as HTMLElement | null;
  const charWidth = (digits?.getBoundingClientRect().width ?? 0) / 10;
  const lineHeight = digits?.getBoundingClientRect().height ?? 0;
  if (!(charWidth > 0) || !(lineHeight > 0)) return null;
  const labels: Record<string, { width: number; height: number }> = {};
  for (const el of probe.querySelectorAll<HTMLElement>('[data-dir]')) {
    const box = el.getBoundingClientRect();
    labels[el.dataset.dir!] = { width: box.width, height: box.height };
  }
  // A row's padding, 3px above and below and 14px at the sides, as the stylesheet draws it.
  return { charWidth, lineHeight, rowWidth: rows.clientWidth - 28, padBlock: 6, labels };
}

interface LogView {
  plan: RowPlan<TabFrame> | null;
  spare: Float64Array | undefined;
  drawn: RowWindow | null;
  height: number;
  top: number;
  // At its end: scrolled there by the log itself, or left there by the last scroll. The engine
  // scrolls too, pulling the offset back when the content or the area changes, and a log it
  // leaves at the end still follows its newest row.
  atEnd: boolean;
  paused: boolean;
  measured: WeakMap<TabFrame, number>;
  // The offset a render asked for (or the end), written once the engine has laid the rows out:
  // written in the render's own animation frame, it made the engine lay them out there and then.
  scrollTo: number | 'end' | null;
}

interface RowProps {
  frame: TabFrame;
  mode: string;
  showTime: boolean;
  showPeer: boolean;
  // Only rows whose height is not known from their text are measured.
  measure: ((node: HTMLDivElement | null) => (() => void) | undefined) | undefined;
}

// Memoised on the frame and the view flags, so a new batch renders only the new rows. A row
// carries no place in the list: under the cap every batch moves every row, and all of them would
// be drawn again. Its cells are made anew whenever it renders (another mode, view or language).
const Row = memo(function Row({ frame, mode, showTime, showPeer, measure }: RowProps) {
  const { t } = useI18n();
  let className = `frame ${frame.direction}`;
  if (!showTime) className += ' no-time';
  if (!showPeer) className += ' no-peer';
  const cells = (node: HTMLDivElement | null) => {
    if (!node) return;
    fillRow(node, frame, { mode, showTime, showPeer }, t);
    return measure?.(node);
  };
  return <div ref={cells} data-seq={frame.seq} className={className} />;
});

function visibleText(node: Element | null | undefined): string {
  if (!node) return '';
  const html = node as HTMLElement;
  return (typeof html.innerText === 'string' ? html.innerText : html.textContent) ?? '';
}

export const TrafficView = memo(function TrafficView(props: Props) {
  const { frames, paused, showRx, showTx } = props;
  const { t, lang } = useI18n();
  const rowsRef = useRef<HTMLDivElement>(null);
  const probeRef = useRef<HTMLDivElement>(null);
  const [menu, setMenu] = useState<MenuState | null>(null);
  const [metrics, setMetrics] = useState<RowMetrics | null>(() => (props.initialRect ? null : lastMetrics));
  // "Select all" means the whole log, of which only the rows in sight are drawn: until the main
  // mouse button is next pressed (a new selection), a copy takes the text of every listed row.
  const [wholeLog, setWholeLog] = useState(false);

  const rows: Frames<TabFrame> = useMemo(
    () =>
      showRx && showTx
        ? frames
        : frames.slice().filter((f) => (f.direction === 'rx' ? showRx : f.direction === 'tx' ? showTx : true)),
    [frames, showRx, showTx],
  );
  const stats = useMemo(() => trafficStats(frames), [frames]);
  const statsText = t('logStats', { shown: rows.length, total: frames.length, ...stats });

  // Row heights known from the text, by frame, for the current layout and metrics; they outlive
  // this log, so the tab shown again works out none of them anew.
  const layout: RowLayout = { wrap: props.wrap, showTime: props.showTime, showPeer: props.showPeer };
  const layoutKey = `${props.mode}|${props.wrap}|${props.showTime}|${props.showPeer}`;
  const known = useMemo(() => heightTable(`${lang}|${JSON.stringify(metrics)}|${layoutKey}`), [metrics, layoutKey, lang]);
  const heightOf = (frame: TabFrame): number | null => {
    if (!metrics) return null;
    let height = known.get(frame);
    if (height === undefined) {
      // Most bodies' lines are counted from the bytes: the texts are made only for rows drawn.
      const shown = bytesBody(frame.bytes, props.mode);
      if (shown === 'measured') {
        height = null;
      } else if (shown) {
        height = rowHeight({ bytes: frame.bytes, body: shown }, frame.direction, translatePeer(frame, t), layout, metrics);
      } else {
        const body = rowBody(frame, props.mode, t);
        height = body.kind === 'text' ? rowHeight(body.text, frame.direction, translatePeer(frame, t), layout, metrics) : null;
      }
      known.set(frame, height);
    }
    return height;
  };

  // The rows and pause flag the log last scrolled to the end for (the effect below).
  const followed = useRef<{ rows: Frames<TabFrame>; paused: boolean } | null>(null);

  // Heights measured in the window, of the rows whose text does not tell; they hold for the
  // layout the known heights hold for, and for one filter of the rows.
  const measured = useMemo(() => new WeakMap<TabFrame, number>(), [known, showRx, showTx]);
  // Bumped when a measurement or the user's scroll asks for another window of rows.
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const fixedRect = props.initialRect;
  const fixed = fixedRect !== undefined;
  const [measuredRect, setRect] = useState<Rect>(() => lastRect ?? { width: 0, height: 0 });
  const rect = fixedRect ?? measuredRect;

  // What the last committed render drew (its plan, window and the area's height), the buffer the
  // next plan may write into, and the scroll offset as the log last knew it: from its own writes
  // and the scroll events, never read back from the window in a render.
  const view = useRef<LogView>({
    plan: null,
    spare: undefined,
    drawn: null,
    height: 0,
    top: 0,
    atEnd: false,
    paused,
    measured,
    scrollTo: null,
  });
  // A render with other rows, or with autoscroll just turned on, is one the log follows its newest
  // row in; so is one of a log still at its end, whose rows a new width or layout made taller or
  // shorter with no frame come to move the view.
  const lastFollowed = followed.current;
  const follows =
    !paused &&
    rows.length > 0 &&
    (lastFollowed === null || lastFollowed.rows !== rows || lastFollowed.paused !== paused || view.current.atEnd);
  const committed = view.current.plan;
  const plan = planRows(committed, rows, (f) => heightOf(f) ?? measured.get(f) ?? rowEstimate, measured, view.current.spare);
  const content = rowsPadStart + totalHeight(plan) + rowsPadEnd;
  let top = view.current.top;
  if (follows) {
    // The newest rows are drawn in the render that brings them: a window worked out for the old
    // position would be drawn first and then again when the scroll is reported, outside the
    // animation frame.
    top = content - rect.height;
  } else if (paused && committed && committed.rows !== rows && committed.rows.length > 0) {
    // A paused reader keeps the row they look at where it is while old rows drop off the cap.
    const at = rowAt(committed, top - rowsPadStart);
    const anchor = committed.rows.at(at)!;
    const now = indexOfSeq(rows, anchor.seq);
    if (now >= 0 && rows.at(now) === anchor) top += plan.starts[now]! - committed.starts[at]!;
  }
  top = Math.max(0, Math.min(top, content - rect.height));
  const drawn = rowWindow(plan, top - rowsPadStart, rect.height, follows ? followingOverscan : overscan);

  useLayoutEffect(() => {
    const v = view.current;
    if (v.plan !== plan) {
      v.spare = v.plan?.starts;
      v.plan = plan;
    }
    Object.assign(v, { drawn, height: rect.height, paused, measured });
    const el = rowsRef.current;
    followed.current = { rows, paused };
    if (!el || fixed) {
      v.top = top;
    } else if (follows) {
      // The true end, whatever heights are still estimated: known once the rows are laid out.
      v.top = top;
      v.atEnd = true;
      scrollAfterLayout(el, 'end');
    } else if (top !== v.top) {
      v.top = top;
      scrollAfterLayout(el, top);
    }
  });

  // The rows area's size, and a window of rows for the user's scroll whenever it shows rows that
  // are not drawn.
  useLayoutEffect(() => {
    const el = rowsRef.current;
    if (!el || fixed) return;
    const sizeOf = (width: number, height: number) => {
      const next = { width: Math.round(width), height: Math.round(height) };
      if (next.height > 0) lastRect = next;
      setRect((old) => (old.width === next.width && old.height === next.height ? old : next));
    };
    const box = el.getBoundingClientRect();
    sizeOf(box.width, box.height);
    // A document without the observer (as in tests) keeps the size it had.
    const resized =
      typeof ResizeObserver === 'undefined'
        ? null
        : new ResizeObserver((entries) => {
            const size = entries[entries.length - 1]!.borderBoxSize[0];
            if (size) sizeOf(size.inlineSize, size.blockSize);
          });
    resized?.observe(el);
    const onScroll = () => {
      const v = view.current;
      const now = el.scrollTop;
      if (now === v.top) return;
      v.top = now;
      v.atEnd = now + el.clientHeight >= el.scrollHeight - 1;
      if (!v.plan || !v.drawn) return;
      const shown = rowWindow(v.plan, now - rowsPadStart, v.height, 0);
      if (shown.first <= shown.last && (shown.first < v.drawn.first || shown.last > v.drawn.last)) flushSync(redraw);
    };
    el.addEventListener('scroll', onScroll, { passive: true });
    return () => {
      resized?.disconnect();
      el.removeEventListener('scroll', onScroll);
    };
  }, [fixed]);

  // Rows whose height only the window can tell are measured as they are drawn, and the offset a
  // render asked for is written: both once the engine has laid the frame's rows out, before it
  // paints them, so nothing here makes it lay them out early and no row is seen out of place. A
  // log at its end stays there; otherwise a row above the view that changes height moves the view
  // with it.
  const sized = useMemo(() => {
    if (fixed || typeof ResizeObserver === 'undefined') return null;
    return new ResizeObserver((entries, observer) => {
      const v = view.current;
      const scroller = rowsRef.current;
      if (!v.plan || !scroller) return;
      // The render that asked for an offset has set it as the log's own already.
      const asked = v.scrollTo;
      v.scrollTo = null;
      let changed = false;
      let moved = asked !== null && asked !== 'end';
      for (const entry of entries) {
        const el = entry.target as HTMLElement;
        if (el === scroller) {
          // Observed only to be called back here.
          observer.unobserve(scroller);
          continue;
        }
        const box = entry.borderBoxSize[0];
        const at = indexOfSeq(v.plan.rows, Number(el.dataset.seq));
        if (!box || at < 0 || !el.isConnected) continue;
        const height = Math.round(box.blockSize);
        v.measured.set(v.plan.rows.at(at)!, height);
        const delta = setRowHeight(v.plan, at, height);
        if (delta === 0) continue;
        changed = true;
        if (!v.atEnd && rowsPadStart + v.plan.starts[at]! < v.top) {
          v.top += delta;
          moved = true;
        }
      }
      if (v.atEnd && !v.paused && (changed || asked === 'end')) {
        scroller.scrollTop = scroller.scrollHeight;
        v.top = scroller.scrollTop;
      } else if (moved) {
        scroller.scrollTop = v.top;
      }
      if (changed) redraw();
    });
  }, [fixed]);
  // Observing an element anew reports its size at the next layout: the call back after it.
  const scrollAfterLayout = (el: HTMLElement, to: number | 'end') => {
    if (!sized) {
      el.scrollTop = to === 'end' ? el.scrollHeight : to;
      if (to === 'end') view.current.top = el.scrollTop;
      return;
    }
    view.current.scrollTo = to;
    sized.unobserve(el);
    sized.observe(el);
  };
  useEffect(() => () => sized?.disconnect(), [sized]);
  const measure = useCallback(
    (node: HTMLDivElement | null) => {
      if (!node || !sized) return;
      sized.observe(node);
      return () => sized.unobserve(node);
    },
    [sized],
  );

  // The metrics follow the rows' width and the language; the heights worked out before are
  // dropped with them and with any change of the layout.
  const rowsWidth = rect.width;
  useLayoutEffect(() => {
    if (fixed) return;
    const next = readMetrics(probeRef.current, rowsRef.current);
    if (next) lastMetrics = next;
    setMetrics((old) => (old && next && JSON.stringify(old) === JSON.stringify(next) ? old : next));
  }, [rowsWidth, t, fixed]);

  const items = rows.slice(drawn.first, drawn.last + 1);
  const { before, after } = drawn;

  useEffect(() => {
    if (!wholeLog) return;
    const onPress = (e: globalThis.MouseEvent) => {
      if (e.button === 0 && !(e.target as Element).closest?.('.ctx-menu')) setWholeLog(false);
    };
    document.addEventListener('mousedown', onPress, true);
    return () => document.removeEventListener('mousedown', onPress, true);
  }, [wholeLog]);

  const wholeText = () => logText(rows.slice(), props, t);

  const onContextMenu = (e: MouseEvent<HTMLDivElement>) => {
    e.preventDefault();
    const row = (e.target as Element).closest?.('.frame');
    setMenu({ ...menuPosition(e.clientX, e.clientY, window.innerWidth, window.innerHeight), line: visibleText(row) });
  };

  const copy = () => {
    const selected = window.getSelection()?.toString() ?? '';
    const text = wholeLog ? wholeText() : ([selected, menu?.line ?? ''].find((s) => s !== '') ?? wholeText());
    setMenu(null);
    void copyText(text);
  };

  const selectAll = () => {
    const selection = window.getSelection();
    if (selection && rowsRef.current) selection.selectAllChildren(rowsRef.current);
    setWholeLog(true);
    setMenu(null);
  };

  // Ctrl+C (or the engine's own copy) on the selection that stands for the whole log.
  const onCopy = (e: ClipboardEvent<HTMLDivElement>) => {
    if (!wholeLog) return;
    e.preventDefault();
    e.clipboardData.setData('text/plain', wholeText());
  };

  const exportLog = () => {
    // The peer is translated from the frame as stored: its label is told apart by the text too.
    const translated = frames.slice().map((f) => ({
      ...f,
      text: f.text ? translateMessage(f.text, t) : f.text,
      peer: f.peer === null ? null : translatePeer(f, t),
    }));
    downloadText(props.filename, exportLines(translated, (d: FrameDirection) => t(`dir.${d}`)));
  };

  return (
    <section className="log">
      <div className="log-head">
        <div>
          <h2 className="log-title">{t('logTitle')}</h2>
          <div className="summary">{props.summary}</div>
        </div>
        <span className={`status ${props.state}`}>
          <span className={`dot ${props.state}`} />
          <span>{statusText(props.state, props.detail, t)}</span>
        </span>
      </div>
      <div ref={rowsRef} className={props.wrap ? 'rows' : 'rows nowrap'} onContextMenu={onContextMenu} onCopy={onCopy}>
        {rows.length === 0 ? (
          <div className="log-empty">{t('logEmpty')}</div>
        ) : (
          <>
            {/* Spacers stand in for the rows that are not drawn; their heights are the only
                sizes set here. */}
            <div className="rows-spacer" style={{ height: before }} />
            {items.map((frame) => (
              <Row
                key={frame.seq}
                frame={frame}
                mode={props.mode}
                showTime={props.showTime}
                showPeer={props.showPeer}
                measure={heightOf(frame) === null ? measure : undefined}
              />
            ))}
            <div className="rows-spacer" style={{ height: after }} />
          </>
        )}
        <div className="rows-end" />
      </div>
      <div className="log-foot">
        <span title={statsText}>{statsText}</span>
        <span className="spacer" />
        <button type="button" onClick={props.onClear}>
          {t('clear')}
        </button>
        <button type="button" disabled={frames.length === 0} onClick={exportLog}>
          {t('export')}
        </button>
      </div>
      {menu && <ContextMenu menu={menu} onCopy={copy} onSelectAll={selectAll} onClose={() => setMenu(null)} />}
      <div ref={probeRef} className="rows-probe" aria-hidden="true">
        <div>0000000000</div>
        {directions.map((d) => (
          <div key={d} data-dir={d}>
            {t(`dir.${d}`)}
          </div>
        ))}
      </div>
    </section>
  );
});
