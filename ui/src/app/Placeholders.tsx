// What the stage and the profiles drawer show until their own components take their place.
import logo from '../assets/tovik.png';
import { translateMessage } from '../i18n/backendMessages';
import { useI18n } from '../i18n/I18nProvider';
import { kindLabelKey } from '../sessions/kinds';
import type { ProfilesDrawerProps, SessionViewProps } from './App';

// Stands in for the session view: the empty stage with the logo, or the active tab's name,
// kind and state with its connect button.
export function StagePlaceholder({ session, onConnect, onDisconnect }: SessionViewProps) {
  const { t } = useI18n();
  if (!session) {
    return (
      <section className="stage empty-stage">
        <div className="empty">
          <img className="empty-logo" src={logo} alt="TOVIK" />
          <p>{t('emptyHint')}</p>
        </div>
      </section>
    );
  }
  const { state } = session;
  const connected = state === 'connected';
  const idle = state === 'disconnected' || state === 'error';
  return (
    <section className="stage empty-stage">
      <div className="empty">
        <h2 className="log-title">{session.name}</h2>
        <span>{t(kindLabelKey(session.config.kind))}</span>
        <span className={`status ${state}`}>
          <span className={`dot ${state}`} />
          <span>{t(`state.${state}`)}</span>
        </span>
        <span className="summary">
          {session.message === 'connectingNow' ? t('connectingNow') : translateMessage(session.message, t)}
        </span>
        <button
          type="button"
          className={connected ? 'wide' : 'primary wide'}
          disabled={!idle && !connected}
          onClick={connected ? onDisconnect : onConnect}
        >
          {connected ? t('disconnect') : t('connect')}
        </button>
      </div>
    </section>
  );
}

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
