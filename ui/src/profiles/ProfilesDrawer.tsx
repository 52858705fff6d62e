// The stored profiles: save the active tab's settings under a name, open one as a new tab,
// delete one. The drawer makes the profile calls itself and keeps nothing between openings.
import { useEffect, useId, useState } from 'react';
import { errorText, profileDelete, profileList, profileSave } from '../bridge/bridge';
import type { JsonValue, Profile } from '../bridge/types';
import { useI18n } from '../i18n/I18nProvider';
import { translateMessage } from '../i18n/backendMessages';
import { isModbusKind, isSessionKind } from '../sessions/kinds';
import type { ProfilesDrawerProps } from './profilesDrawerProps';

function kindOf(profile: Profile): unknown {
  const config: unknown = profile.config;
  return typeof config === 'object' && config !== null ? (config as { kind?: unknown }).kind : undefined;
}

// Row keys: the profile's id, made unique when a hand-edited file repeats one, so that no row is
// dropped or shown twice.
export function rowKeys(profiles: readonly Profile[]): string[] {
  const seen = new Map<string, number>();
  return profiles.map((p) => {
    const n = seen.get(p.id) ?? 0;
    seen.set(p.id, n + 1);
    return n === 0 ? p.id : `${p.id}\u0000${n}`;
  });
}

export function ProfilesDrawer({ config, modbus, onClose, onLoad }: ProfilesDrawerProps) {
  const { t } = useI18n();
  const nameId = useId();
  const [profiles, setProfiles] = useState<Profile[]>([]);
  const [name, setName] = useState('');
  const [error, setError] = useState('');

  const fail = (e: unknown) => setError(errorText(e));
  // Only a successful reading empties the error line; a failed one keeps the list it showed.
  const readList = () =>
    profileList().then((list) => {
      setProfiles(Array.isArray(list) ? list : []);
      setError('');
    }, fail);

  useEffect(() => {
    void readList();
  }, []);

  const withPolls = config !== null && isModbusKind(config.kind);

  const save = () => {
    if (config === null) return;
    // A setup left from an earlier kind of the tab is not the profile's.
    const setup = withPolls ? modbus : null;
    profileSave(name, config, setup as JsonValue | null).then(() => {
      setName('');
      return readList();
    }, fail);
  };

  const load = (profile: Profile) => {
    // A kind this page does not know would open a tab it cannot show.
    if (!isSessionKind(kindOf(profile))) {
      setError('err.failed');
      return;
    }
    onLoad(profile);
    onClose();
  };

  const remove = (id: string) => {
    profileDelete(id).then(readList, fail);
  };

  const keys = rowKeys(profiles);
  return (
    <div className="drawer-backdrop" onClick={onClose}>
      <div className="drawer" role="dialog" aria-modal="true" aria-labelledby={`${nameId}-title`} onClick={(e) => e.stopPropagation()}>
        <h2 id={`${nameId}-title`}>{t('profiles')}</h2>
        <div className="fields">
          <div className="field grow">
            <label htmlFor={nameId}>{t('profileName')}</label>
            <input
              id={nameId}
              type="text"
              value={name}
              placeholder={t('profilePlaceholder')}
              onChange={(e) => setName(e.target.value)}
            />
          </div>
          <button type="button" className="primary" disabled={config === null} onClick={save}>
            {t('saveProfile')}
          </button>
        </div>
        {withPolls && <p className="summary">{t('profileIncludesPolls')}</p>}
        <div className="profile-list">
          {profiles.length === 0 && error === '' && <div className="summary">{t('profileEmpty')}</div>}
          {profiles.map((profile, i) => (
            <div key={keys[i]} className="profile-row">
              <div>
                <div>{profile.name}</div>
                <div className="summary">{t(`kind.${String(kindOf(profile))}`)}</div>
              </div>
              <button type="button" onClick={() => load(profile)}>
                {t('load')}
              </button>
              <button type="button" className="danger" onClick={() => remove(profile.id)}>
                {t('delete')}
              </button>
            </div>
          ))}
        </div>
        <div className="error-text">{error && translateMessage(error, t)}</div>
        <div className="drawer-actions">
          <button type="button" onClick={onClose}>
            {t('close')}
          </button>
        </div>
      </div>
    </div>
  );
}
