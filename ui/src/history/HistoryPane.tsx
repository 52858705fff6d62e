// The right pane: every recorded payload, searchable; a pick puts it back into the composer.
import { observeElementRect, useVirtualizer, type Rect, type Virtualizer } from '@tanstack/react-virtual';
import { memo, useLayoutEffect, useMemo, useRef } from 'react';
import { translateMessage } from '../i18n/backendMessages';
import { useI18n } from '../i18n/I18nProvider';
import { searchHistory, type HistoryEntry } from './history';

interface Props {
  history: readonly HistoryEntry[];
  onClear: () => void;
  search: string;
  onSearch: (text: string) => void;
  onPick: (entry: HistoryEntry) => void;
  open: boolean;
  onOpen: (open: boolean) => void;
}

// The line shows no more of a payload than the pane can show: a received frame can hold
// kilobytes, and under a flood each showing of the list lays out the line of every entry drawn
// anew (240 characters each took most of that). The widest line, some 150 px, holds fewer than
// 50 of the narrowest letters. A payload cut short ends in an ellipsis of its own, so that a cut
// shows even where what is left happens to fit (zero-width characters); the tooltip keeps it
// whole.
const LINE_CHARS = 64;

// Entries keep their objects until they change, so a new entry renders only itself.
const HistoryItem = memo(function HistoryItem({ entry: e, onPick }: { entry: HistoryEntry; onPick: (e: HistoryEntry) => void }) {
  const { t } = useI18n();
  const shown = e.fromText ? translateMessage(e.payload, t) : e.payload;
  return (
    <button type="button" className={`history-item ${e.direction}`} title={shown} onClick={() => onPick(e)}>
      <span className="arrow" aria-hidden="true">
        {e.direction === 'rx' ? '←' : '→'}
      </span>
      <span className="mark">{e.mode === 'hex' ? 'HEX' : 'AB'}</span>
      <span className="line">{e.count > 1 ? `${shortLine(shown)} ×${e.count}` : shortLine(shown)}</span>
      <span className="time">{e.ts}</span>
    </button>
  );
});

function shortLine(payload: string): string {
  if (payload.length <= LINE_CHARS) return payload;
  // Never half of a surrogate pair before the ellipsis.
  const end = /[\ud800-\udbff]/.test(payload[LINE_CHARS - 1]!) ? LINE_CHARS - 1 : LINE_CHARS;
  return `${payload.slice(0, end)}…`;
}

// Under a flood every received frame becomes an entry, and the list shown is replaced every
// second: only the entries in view (and one beyond) are drawn, so each change makes some twenty
// buttons, not two hundred. Every entry is one line of the same height, read once from a
// hidden sample entry when the pane appears: reading it with a change of the list would lay out
// the whole page in the middle of the change. The drawn entries stand in the flow, so a height
// slightly off moves only the spacers, never an entry over another.
//
// The list stays in the page while the history is empty, and the sample draws every face an
// entry uses (both arrows, the bold mark): the first entries of a flood would otherwise set up
// the list, load those faces and lay out the page in the middle of the flood.
const ITEM_GAP = 2;
// One entry beyond each end: the list moves by whole entries, and each one drawn under a flood
// is made anew with every change.
const OVERSCAN = 1;
let itemHeight = 30;
// A list not laid out yet (or never, as in tests without layout) is taken to be this tall.
const UNMEASURED: Rect = { width: 0, height: 1200 };

function observeListRect(instance: Virtualizer<HTMLDivElement, Element>, cb: (rect: Rect) => void) {
  return observeElementRect(instance, (rect) => cb(rect.height > 0 ? rect : UNMEASURED));
}

interface ListProps {
  listed: readonly HistoryEntry[];
  empty: string;
  onPick: (e: HistoryEntry) => void;
}

function HistoryList({ listed, empty, onPick }: ListProps) {
  const scroller = useRef<HTMLDivElement>(null);
  const sample = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: listed.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => itemHeight,
    getItemKey: (i) => listed[i]!.id,
    overscan: OVERSCAN,
    gap: ITEM_GAP,
    initialRect: UNMEASURED,
    observeElementRect: observeListRect,
  });
  useLayoutEffect(() => {
    const height = sample.current?.getBoundingClientRect().height ?? 0;
    if (height > 0 && height !== itemHeight) {
      itemHeight = height;
      virtualizer.measure();
    }
  }, [virtualizer]);
  const items = virtualizer.getVirtualItems();
  const before = items.length > 0 ? items[0]!.start : 0;
  const after = items.length > 0 ? virtualizer.getTotalSize() - items[items.length - 1]!.end : 0;
  return (
    <div className="history-list" ref={scroller}>
      <div className="history-sample" ref={sample} aria-hidden="true">
        <span className="arrow">←→</span>
        <span className="mark">HEX AB</span>
        <span className="line">0</span>
        <span className="time">00:00:00</span>
      </div>
      {listed.length === 0 ? (
        <div className="history-empty">{empty}</div>
      ) : (
        <>
          <div className="history-spacer" style={{ height: before }} />
          {items.map((item) => (
            <HistoryItem key={item.key as string} entry={listed[item.index]!} onPick={onPick} />
          ))}
          <div className="history-spacer" style={{ height: after }} />
        </>
      )}
    </div>
  );
}

export const HistoryPane = memo(function HistoryPane({ history, onClear, search, onSearch, onPick, open, onOpen }: Props) {
  const { t } = useI18n();
  const listed = useMemo(() => searchHistory(history, search), [history, search]);
  if (!open) {
    return (
      <aside className="pane-rail">
        <button type="button" className="pane-toggle" aria-label={t('expandRight')} onClick={() => onOpen(true)}>
          ‹
        </button>
      </aside>
    );
  }
  return (
    <aside className="card history">
      <div className="history-head">
        <button type="button" className="pane-toggle" aria-label={t('collapseRight')} onClick={() => onOpen(false)}>
          ›
        </button>
        <h3>{t('history')}</h3>
      </div>
      <input type="search" value={search} placeholder={t('searchHistory')} onChange={(e) => onSearch(e.target.value)} />
      <HistoryList listed={listed} empty={t(history.length === 0 ? 'historyEmpty' : 'historyNoMatch')} onPick={onPick} />
      <div className="history-foot">
        <span>{t('historyCount', { count: history.length })}</span>
        <button type="button" disabled={history.length === 0} onClick={onClear}>
          {t('clearHistory')}
        </button>
      </div>
    </aside>
  );
});
