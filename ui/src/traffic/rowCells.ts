// The cells of a log row, made as plain elements and text nodes: whatever a peer sends, markup
// included, is never parsed. A row never changes once drawn and a flood draws a thousand a
// second, so the log makes them itself: as components, each cell would leave the collector a
// component and an element besides its own node.
import { jsonTokens, renderFrame, type RenderedBody } from '../frames/render';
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

// A row's body as it is drawn and as its height is worked out: a message of the backend, or the
// heading of a JSON payload (its topic), in the page's language.
export function rowBody(frame: TabFrame, mode: string, t: Translate): RenderedBody {
  if (frame.bytes.length === 0) return { kind: 'text', text: frame.text ? translateMessage(frame.text, t) : '' };
  const body = renderFrame(frame, mode);
  return body.kind === 'json' && body.heading !== '' ? { ...body, heading: translateMessage(body.heading, t) } : body;
}

function body(frame: TabFrame, mode: string, t: Translate): HTMLSpanElement {
  const rendered = rowBody(frame, mode, t);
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

// Puts the row's cells into `row` in place of whatever it held, all in one change: the row is
// already in the document.
export function fillRow(row: HTMLElement, frame: TabFrame, options: CellOptions, t: Translate): void {
  const cells: HTMLElement[] = [];
  if (options.showTime) cells.push(cell('ts', frame.ts));
  cells.push(cell('dir', t(`dir.${frame.direction}`)), body(frame, options.mode, t));
  if (options.showPeer) cells.push(cell('peer', translatePeer(frame, t)));
  row.replaceChildren(...cells);
}
