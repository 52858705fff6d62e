// The log's own right-click menu. It stands where it was opened until any press outside it, any
// scroll anywhere or any key closes it. It is drawn in the page's body: the log lays out on its
// own, and a fixed box inside it would stand relative to the log instead of the window.
import { useEffect, useRef } from 'react';
import { createPortal } from 'react-dom';
import { useI18n } from '../i18n/I18nProvider';

export const menuWidth = 160;
export const menuHeight = 84;

export interface MenuState {
  x: number;
  y: number;
  line: string; // the text of the row right-clicked, empty off the rows
}

// Kept inside the window with an 8-pixel margin.
export function menuPosition(pointerX: number, pointerY: number, innerWidth: number, innerHeight: number) {
  return {
    x: Math.max(8, Math.min(pointerX, innerWidth - menuWidth)),
    y: Math.max(8, Math.min(pointerY, innerHeight - menuHeight)),
  };
}

interface Props {
  menu: MenuState;
  onCopy: () => void;
  onSelectAll: () => void;
  onClose: () => void;
}

export function ContextMenu({ menu, onCopy, onSelectAll, onClose }: Props) {
  const { t } = useI18n();
  const ref = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;

  useEffect(() => {
    const onPress = (e: MouseEvent) => {
      if (!ref.current?.contains(e.target as Node)) close.current();
    };
    const onOther = () => close.current();
    document.addEventListener('mousedown', onPress, true);
    document.addEventListener('scroll', onOther, true);
    document.addEventListener('keydown', onOther, true);
    return () => {
      document.removeEventListener('mousedown', onPress, true);
      document.removeEventListener('scroll', onOther, true);
      document.removeEventListener('keydown', onOther, true);
    };
  }, []);

  return createPortal(
    <div ref={ref} className="ctx-menu" role="menu" style={{ left: menu.x, top: menu.y }}>
      <button type="button" role="menuitem" onClick={onCopy}>
        {t('copy')}
      </button>
      <button type="button" role="menuitem" onClick={onSelectAll}>
        {t('selectAll')}
      </button>
    </div>,
    document.body,
  );
}
