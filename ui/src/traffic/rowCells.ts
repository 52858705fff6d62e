// The cells of a log row, made as plain elements and text nodes: whatever a peer sends, markup
// included, is never parsed. A row never changes once drawn and a flood draws a thousand a
// second, so the log makes them itself: as components, each cell would leave the collector a
// component and an element besides its own node.
import { jsonTokens, renderFrame } from '../frames/render';
import { translateMessage, translatePeer } from '../i18n/backendMessages';
import type { Translate } from '../i18n/languages';
import type { TabFrame } from '../sessions/tabs';

export interface CellOptions {
  mode: string;
  showTime: boolean;
  showPeer: boolean;
}

function cell(className: string, text: string): HTMLSpanElement {
  const span = document.createElement('span');
  span.className = className;
  span.textContent = text;
  return span;
}

function body(frame: TabFrame, mode: string, t: Translate): HTMLSpanElement {
  const text = frame.text ? translateMessage(frame.text, t) : frame.text;
  const rendered = renderFrame(text === frame.text ? frame : { ...frame, text }, mode);
  if (rendered.kind === 'text') return cell('body', rendered.text);
  const json = document.createElement('span');
  json.className = 'body json';
  if (rendered.heading !== '') {
    const topic = cell('json-topic', rendered.heading);
    topic.append(document.createElement('br'));
    json.append(topic);
  }
  for (const token of jsonTokens(rendered.text)) {
    json.append(token.kind === 'plain' ? document.createTextNode(token.text) : cell(`json-${token.kind}`, token.text));
  }
  return json;
}

// Puts the row's cells into `row` in place of whatever it held.
export function fillRow(row: HTMLElement, frame: TabFrame, options: CellOptions, t: Translate): void {
  row.replaceChildren();
  if (options.showTime) row.append(cell('ts', frame.ts));
  row.append(cell('dir', t(`dir.${frame.direction}`)), body(frame, options.mode, t));
  if (options.showPeer) row.append(cell('peer', translatePeer(frame, t)));
}
