// The log's text as the view shows it, for every listed row: the rows element draws only those
// in sight, so a copy of the whole log cannot read it off the page.
import type { FrameEvent } from '../bridge/types';
import { renderFrame } from '../frames/render';
import { translateMessage, translatePeer } from '../i18n/backendMessages';
import type { Translate } from '../i18n/languages';

type LogFrame = Pick<FrameEvent, 'ts' | 'direction' | 'bytes' | 'text' | 'peer'>;

export interface LogColumns {
  mode: string;
  showTime: boolean;
  showPeer: boolean;
}

// A body's text as drawn: a JSON body's heading stands on a line of its own above it.
export function bodyText(frame: LogFrame, mode: string, t: Translate): string {
  const text = frame.text ? translateMessage(frame.text, t) : frame.text;
  const body = renderFrame({ ...frame, text }, mode);
  return body.kind === 'json' && body.heading !== '' ? `${body.heading}\n${body.text}` : body.text;
}

// One row as the engine reads a drawn row's text: each cell that holds text on a line of its own,
// and the row ended by a line break, so the whole log copies as a selection of drawn rows does.
export function rowText(frame: LogFrame, columns: LogColumns, t: Translate): string {
  const cells = [t(`dir.${frame.direction}`), bodyText(frame, columns.mode, t)];
  if (columns.showTime) cells.unshift(frame.ts);
  if (columns.showPeer) cells.push(translatePeer(frame, t));
  return cells.filter((c) => c !== '').map((c) => `${c}\n`).join('');
}

export function logText(frames: readonly LogFrame[], columns: LogColumns, t: Translate): string {
  let text = '';
  for (const f of frames) text += rowText(f, columns, t);
  return text;
}
