// What the profiles drawer shows until its own component takes its place.
import { useI18n } from '../i18n/I18nProvider';
import type { ProfilesDrawerProps } from './App';

// Stands in for the profiles drawer until it is built: it opens and closes.
export function ProfilesPlaceholder({ onClose }: ProfilesDrawerProps) {
  const { t } = useI18n();
  return (
    <div className="drawer-backdrop" onClick={onClose}>
      <div className="drawer" role="dialog" aria-modal="true" onClick={(e) => e.stopPropagation()}>
        <h2>{t('profiles')}</h2>
        <div className="drawer-actions">
          <button type="button" onClick={onClose}>
            {t('close')}
          </button>
        </div>
      </div>
    </div>
  );
}
