// The bar above the stage: one tab per open session, the "+" menu of kinds, and the buttons
// that open the profiles drawer and the settings dialog.
import { useEffect, useLayoutEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from 'react';
import type { SessionKind } from '../bridge/types';
import { useI18n } from '../i18n/I18nProvider';
import { kindLabelKey, sessionKinds, tabLabel } from '../sessions/kinds';
import type { SessionTab } from '../sessions/tabs';

export interface ToolbarProps {
  sessions: readonly SessionTab[];
  activeId: string;
  onSelect: (id: string) => void;
  onClose: (id: string) => void;
  onCreate: (kind: SessionKind) => void;
  onProfiles: () => void;
  onSettings: () => void;
}

// Scrolls the list just far enough to show the tab whole; tells whether the tab was already
// shown whole. Only the list scrolls, never the page, and in either writing direction (the
// rectangles are compared, not scroll offsets).
function reveal(list: Element, tab: Element): boolean {
  const shown = list.getBoundingClientRect();
  const own = tab.getBoundingClientRect();
  // Whole pixels, rounded away from the tab: the engine keeps scroll offsets whole.
  if (own.left < shown.left - 0.5) list.scrollLeft -= Math.ceil(shown.left - own.left);
  else if (own.right > shown.right + 0.5) list.scrollLeft += Math.ceil(own.right - shown.right);
  else return true;
  return false;
}

// Pixels per line and per page of a wheel that counts in those.
function wheelPixels(e: WheelEvent, delta: number, page: number): number {
  if (e.deltaMode === WheelEvent.DOM_DELTA_LINE) return delta * 40;
  if (e.deltaMode === WheelEvent.DOM_DELTA_PAGE) return delta * page;
  return delta;
}

export function Toolbar({ sessions, activeId, onSelect, onClose, onCreate, onProfiles, onSettings }: ToolbarProps) {
  const { t } = useI18n();
  const [menuOpen, setMenuOpen] = useState(false);
  const addWrap = useRef<HTMLDivElement>(null);
  const tabList = useRef<HTMLDivElement>(null);

  // A press outside closes the menu; a press inside is left to the click that follows it.
  useEffect(() => {
    if (!menuOpen) return;
    const onPress = (e: MouseEvent) => {
      if (!(e.target instanceof Node) || !addWrap.current?.contains(e.target)) setMenuOpen(false);
    };
    document.addEventListener('mousedown', onPress);
    return () => document.removeEventListener('mousedown', onPress);
  }, [menuOpen]);

  // The selected tab is kept in the list's visible part: when the selection or the number of tabs
  // changes, and whenever a tab or the list itself changes size (a label that grows as its port is
  // typed, a narrower window), since either can push the tab past the edge. A scroll by the user
  // changes no size and is left alone.
  useLayoutEffect(() => {
    const list = tabList.current;
    const tab = list?.querySelector('.tab.active');
    if (!list || !tab) return;
    const show = () => void reveal(list, tab);
    show();
    // A document without the observer (as in tests) keeps what the first look gave.
    if (typeof ResizeObserver === 'undefined') return;
    const resized = new ResizeObserver(show);
    resized.observe(list);
    for (const each of list.children) resized.observe(each);
    return () => resized.disconnect();
  }, [activeId, sessions.length]);

  // The list scrolls sideways only, so a plain wheel turned over it moves it along its length:
  // down towards its end, which in a right-to-left page lies at the left. A wheel that turns
  // sideways itself is left to the engine.
  useEffect(() => {
    const list = tabList.current;
    if (!list) return;
    const onWheel = (e: WheelEvent) => {
      if (e.ctrlKey || Math.abs(e.deltaY) <= Math.abs(e.deltaX)) return;
      if (list.scrollWidth <= list.clientWidth) return;
      e.preventDefault();
      const along = getComputedStyle(list).direction === 'rtl' ? -1 : 1;
      list.scrollLeft += along * wheelPixels(e, e.deltaY, list.clientWidth);
    };
    // Not passive: the page under the bar must not take the turn as well.
    list.addEventListener('wheel', onWheel, { passive: false });
    return () => list.removeEventListener('wheel', onWheel);
  }, []);

  // A pointer's click on a tab that the list's edge cuts brings the tab into view and does
  // nothing else: its × may be all that shows of it, and it must not close a tab whose name
  // cannot be seen. A keyboard's or assistive technology's click (detail 0) acts on a control
  // that is focused or named, so it goes through.
  const revealed = (e: ReactMouseEvent<HTMLElement>): boolean => {
    const tab = e.currentTarget.closest('.tab');
    if (e.detail === 0 || !tabList.current || !tab) return true;
    return reveal(tabList.current, tab);
  };

  return (
    <header className="toolbar">
      <div className="tabs" role="tablist" aria-label={t('sessions')} ref={tabList}>
        {sessions.map((tab) => {
          const active = tab.id === activeId;
          const label = tabLabel(tab.config, t);
          return (
            <div key={tab.id} className={active ? 'tab active' : 'tab'} role="presentation">
              <button
                type="button"
                className="tab-main"
                role="tab"
                aria-selected={active}
                onClick={(e) => {
                  revealed(e);
                  onSelect(tab.id);
                }}
              >
                <span className={`dot ${tab.state}`} />
                <span className="tab-title">{label}</span>
              </button>
              <button
                type="button"
                className="tab-close"
                aria-label={t('closeSession', { name: label })}
                onClick={(e) => revealed(e) && onClose(tab.id)}
              >
                ×
              </button>
            </div>
          );
        })}
      </div>
      <div className="add-wrap" ref={addWrap}>
        <button
          type="button"
          className="tab-add"
          aria-label={t('newSession')}
          aria-expanded={menuOpen}
          onClick={() => setMenuOpen((open) => !open)}
        >
          +
        </button>
        {menuOpen && (
          <div className="kind-menu" role="menu">
            {sessionKinds.map((kind) => (
              <button
                key={kind}
                type="button"
                role="menuitem"
                onClick={() => {
                  setMenuOpen(false);
                  onCreate(kind);
                }}
              >
                {t(kindLabelKey(kind))}
              </button>
            ))}
          </div>
        )}
      </div>
      <div className="toolbar-actions">
        <button type="button" className="toolbar-link" onClick={onProfiles}>
          {t('profiles')}
        </button>
        <button type="button" className="toolbar-link" onClick={onSettings}>
          {t('settings')}
        </button>
      </div>
    </header>
  );
}
