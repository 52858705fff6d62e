// The bar above the stage: one tab per open session, the "+" menu of kinds, and the buttons
// that open the profiles drawer and the settings dialog.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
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
  // changes no size and is left alone. Only the list scrolls, never the page, and in either
  // writing direction (the rectangles are compared, not scroll offsets).
  useLayoutEffect(() => {
    const list = tabList.current;
    const tab = list?.querySelector('.tab.active');
    if (!list || !tab) return;
    const reveal = () => {
      const shown = list.getBoundingClientRect();
      const own = tab.getBoundingClientRect();
      // Whole pixels, rounded away from the tab: the engine keeps scroll offsets whole.
      if (own.left < shown.left) list.scrollLeft -= Math.ceil(shown.left - own.left);
      else if (own.right > shown.right) list.scrollLeft += Math.ceil(own.right - shown.right);
    };
    reveal();
    // A document without the observer (as in tests) keeps what the first look gave.
    if (typeof ResizeObserver === 'undefined') return;
    const resized = new ResizeObserver(reveal);
    resized.observe(list);
    for (const each of list.children) resized.observe(each);
    return () => resized.disconnect();
  }, [activeId, sessions.length]);

  return (
    <header className="toolbar">
      <div className="tabs" role="tablist" aria-label={t('sessions')} ref={tabList}>
        {sessions.map((tab) => {
          const active = tab.id === activeId;
          const label = tabLabel(tab.config, t);
          return (
            <div key={tab.id} className={active ? 'tab active' : 'tab'} role="presentation">
              <button type="button" className="tab-main" role="tab" aria-selected={active} onClick={() => onSelect(tab.id)}>
                <span className={`dot ${tab.state}`} />
                <span className="tab-title">{label}</span>
              </button>
              <button
                type="button"
                className="tab-close"
                aria-label={t('closeSession', { name: label })}
                onClick={() => onClose(tab.id)}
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
