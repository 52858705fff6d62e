// The right pane: every recorded payload, searchable; a pick puts it back into the composer.
import { observeElementRect, useVirtualizer, type Rect, type Virtualizer } from '@tanstack/react-virtual';
import { memo, useLayoutEffect, useMemo, useRef } from 'react';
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

// The line shows no more of a payload than any pane can show before the ellipsis; a received
// frame can hold kilobytes, and laying out all of each entry's text would cost the page its
// frames. The tooltip keeps it whole.
const LINE_CHARS = 240;

// Entries keep their objects until they change, so a new entry renders only itself.
const HistoryItem = memo(function HistoryItem({ entry: e, onPick }: { entry: HistoryEntry; onPick: (e: HistoryEntry) => void }) {
  return (
    <button type="button" className={`history-item ${e.direction}`} title={e.payload} onClick={() => onPick(e)}>
      <span className="arrow" aria-hidden="true">
        {e.direction === 'rx' ? '←' : '→'}
      </span>
      <span className="mark">{e.mode === 'hex' ? 'HEX' : 'AB'}</span>
      <span className="line">{e.count > 1 ? `${shortLine(e.payload)} ×${e.count}` : shortLine(e.payload)}</span>
      <span className="time">{e.ts}</span>
    </button>
  );
});

function shortLine(payload: string): string {
  return payload.length > LINE_CHARS ? payload.slice(0, LINE_CHARS) : payload;
}

// Under a flood every received frame becomes an entry, and the list shown is replaced a few times
// a second: only the entries in view (and a few beyond) are drawn, so each change makes some
// twenty buttons, not two hundred. Every entry is one line of the same height. It is read once,
// from the first entry drawn, when the list first appears: reading it with every change would
// lay out the whole page in the middle of the change. The drawn entries stand in the flow, so a
// height slightly off moves only the spacers, never an entry over another.
const ITEM_GAP = 2;
const OVERSCAN = 4;
let itemHeight = 30;
// A list not laid out yet (or never, as in tests without layout) is taken to be this tall.
const UNMEASURED: Rect = { width: 0, height: 1200 };

function observeListRect(instance: Virtualizer<HTMLDivElement, Element>, cb: (rect: Rect) => void) {
  return observeElementRect(instance, (rect) => cb(rect.height > 0 ? rect : UNMEASURED));
}

function HistoryList({ listed, onPick }: { listed: readonly HistoryEntry[]; onPick: (e: HistoryEntry) => void }) {
  const scroller = useRef<HTMLDivElement>(null);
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
    const height = scroller.current?.querySelector('.history-item')?.getBoundingClientRect().height ?? 0;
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
      <div className="history-spacer" style={{ height: before }} />
      {items.map((item) => (
        <HistoryItem key={item.key as string} entry={listed[item.index]!} onPick={onPick} />
      ))}
      <div className="history-spacer" style={{ height: after }} />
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
      {listed.length === 0 ? (
        <div className="history-list">
          <div className="history-empty">{t(history.length === 0 ? 'historyEmpty' : 'historyNoMatch')}</div>
        </div>
      ) : (
        <HistoryList listed={listed} onPick={onPick} />
      )}
      <div className="history-foot">
        <span>{t('historyCount', { count: history.length })}</span>
        <button type="button" disabled={history.length === 0} onClick={onClear}>
          {t('clearHistory')}
        </button>
      </div>
    </aside>
  );
});
