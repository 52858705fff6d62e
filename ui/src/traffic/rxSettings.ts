// The page-wide receive view settings.
import type { ViewMode } from '../frames/render';

export interface RxSettings {
  mode: ViewMode;
  wrap: boolean;
  showTime: boolean;
  showPeer: boolean;
  showRx: boolean;
  showTx: boolean;
}

export const rxKey = 'quillmoor.rx';

export const defaultRxSettings: RxSettings = {
  mode: 'both',
  wrap: true,
  showTime: true,
  showPeer: true,
  showRx: true,
  showTx: true,
};

// Stored members are laid over the defaults unchecked (a strange mode renders as "both"); members
// the page does not know are carried along and written back with the next change.
export function readRxSettings(stored: unknown): RxSettings {
  const members = typeof stored === 'object' && stored !== null && !Array.isArray(stored) ? stored : {};
  return { ...defaultRxSettings, ...members } as RxSettings;
}
