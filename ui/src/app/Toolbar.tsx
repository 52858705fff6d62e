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

  // The selected tab is scrolled into the list's visible part whenever the selection or the
  // number of tabs changes: the list's scroll bar is an overlay that stays out of sight, so a tab
  // opened beyond the edge would otherwise not be seen at all. Only the list scrolls, never the
  // page, and in either writing direction (the rectangles are compared, not scroll offsets).
  useLayoutEffect(() => {
    const list = tabList.current;
    const tab = list?.querySelector('.tab.active');
    if (!list || !tab) return;
    const shown = list.getBoundingClientRect();
    const own = tab.getBoundingClientRect();
    // Whole pixels, rounded away from the tab: the engine keeps scroll offsets whole.
    if (own.left < shown.left) list.scrollLeft -= Math.ceil(shown.left - own.left);
    else if (own.right > shown.right) list.scrollLeft += Math.ceil(own.right - shown.right);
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
