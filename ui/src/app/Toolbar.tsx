// The bar above the stage: one tab per open session, the "+" menu of kinds, and the buttons
// that open the profiles drawer and the settings dialog.
import { useEffect, useRef, useState } from 'react';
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

  // A press outside closes the menu; a press inside is left to the click that follows it.
  useEffect(() => {
    if (!menuOpen) return;
    const onPress = (e: MouseEvent) => {
      if (!(e.target instanceof Node) || !addWrap.current?.contains(e.target)) setMenuOpen(false);
    };
    document.addEventListener('mousedown', onPress);
    return () => document.removeEventListener('mousedown', onPress);
  }, [menuOpen]);

  return (
    <header className="toolbar">
      <div className="tabs" role="tablist" aria-label={t('sessions')}>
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
