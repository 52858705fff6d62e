// The right pane: every recorded payload, searchable; a pick puts it back into the composer.
import { memo, useMemo } from 'react';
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
      <div className="history-list">
        {listed.length === 0 && (
          <div className="history-empty">{t(history.length === 0 ? 'historyEmpty' : 'historyNoMatch')}</div>
        )}
        {listed.map((e) => (
          <HistoryItem key={e.id} entry={e} onPick={onPick} />
        ))}
      </div>
      <div className="history-foot">
        <span>{t('historyCount', { count: history.length })}</span>
        <button type="button" disabled={history.length === 0} onClick={onClear}>
          {t('clearHistory')}
        </button>
      </div>
    </aside>
  );
});
