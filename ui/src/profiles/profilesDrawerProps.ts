// What the page root hands the profiles drawer: its own module, so that the drawer need not
// import the root that renders it.
import type { Profile, SessionConfig } from '../bridge/types';
import type { PollSetup } from '../modbus/setup';

export interface ProfilesDrawerProps {
  config: SessionConfig | null;
  modbus: PollSetup | null;
  onClose: () => void;
  onLoad: (profile: Profile) => void;
}
