// The poll setup as the file "modbus-poll.json": offered as a download, and read back.

import { downloadText } from '../frames/download';
import { setupFileText, validatePollSetup, type PollSetup } from './setup';

export const SETUP_FILE_NAME = 'modbus-poll.json';

// A poll setup of 32 devices is a few kilobytes; a file far beyond that is not one, and reading
// it whole would only stall the page.
export const SETUP_FILE_LIMIT = 16 * 1024 * 1024;

export function downloadSetup(setup: PollSetup): void {
  downloadText(SETUP_FILE_NAME, setupFileText(setup), 'application/json');
}

// The cleaned setup of a chosen file, or null when the file is too large, unreadable, not JSON
// or no poll setup.
export async function readSetupFile(file: Blob): Promise<PollSetup | null> {
  if (file.size > SETUP_FILE_LIMIT) return null;
  try {
    return validatePollSetup(JSON.parse(await file.text()));
  } catch {
    return null;
  }
}
