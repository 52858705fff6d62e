import { StrictMode } from 'react';
import { act, cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SessionConfig } from '../bridge/types';
import { I18nProvider } from '../i18n/I18nProvider';
import type { SessionTab } from '../sessions/tabs';
import { testTab } from '../sessions/testing';
import { Toolbar } from './Toolbar';

// jsdom lays nothing out, so the tab list is laid out here: every tab is 10px a character of its
// title plus 30px wide, 6px apart, in a list that shows `shown` pixels from its start; in a
// right-to-left list the tabs run leftwards from its right edge and it scrolls to negative offsets.
// Sizes change only when the test says the engine noticed, through the observer below.
const layout = { shown: 300, rtl: false };

class FakeResizeObserver {
  static live = new Set<FakeResizeObserver>();
  readonly observed = new Set<Element>();
  constructor(private readonly callback: ResizeObserverCallback) {
    FakeResizeObserver.live.add(this);
  }
  observe(target: Element) {
    this.observed.add(target);
  }
  unobserve(target: Element) {
    this.observed.delete(target);
  }
  disconnect() {
    this.observed.clear();
    FakeResizeObserver.live.delete(this);
  }
  static resized(target: Element) {
    for (const o of [...FakeResizeObserver.live]) {
      if (!o.observed.has(target)) continue;
      o.callback([{ target } as ResizeObserverEntry], o as unknown as ResizeObserver);
    }
  }
}

function rect(left: number, right: number): DOMRect {
  return { left, right, x: left, width: right - left, top: 0, bottom: 40, y: 0, height: 40,
           toJSON: () => ({}) };
}

function laidOut(this: HTMLElement): DOMRect {
  const list = this.closest('.tabs') as HTMLElement | null;
  if (this === list) return rect(0, layout.shown);
  if (!list || !this.classList.contains('tab')) return rect(0, 0);
  let start = 0;
  for (const tab of list.children) {
    const width = 10 * (tab.querySelector('.tab-title')?.textContent?.length ?? 0) + 30;
    if (tab === this) {
      if (!layout.rtl) return rect(start - list.scrollLeft, start + width - list.scrollLeft);
      const right = layout.shown - start - list.scrollLeft;
      return rect(right - width, right);
    }
    start += width + 6;
  }
  return rect(0, 0);
}

beforeEach(() => {
  vi.stubGlobal('ResizeObserver', FakeResizeObserver);
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(laidOut);
  layout.shown = 300;
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

function tcp(id: string, port = 9000): SessionTab {
  return testTab(id, { kind: 'tcp_client', host: '127.0.0.1', port } as SessionConfig);
}

function bar(sessions: SessionTab[], activeId: string) {
  return (
    <StrictMode>
      <I18nProvider>
        <Toolbar
          sessions={sessions}
          activeId={activeId}
          onSelect={() => {}}
          onClose={() => {}}
          onCreate={() => {}}
          onProfiles={() => {}}
          onSettings={() => {}}
        />
      </I18nProvider>
    </StrictMode>
  );
}

// Three tabs of 140px ("TCP-C :9000") take 432px; one on port 65014 is 150px wide.
describe.each([
  { direction: 'left to right', rtl: false, sign: 1 },
  { direction: 'right to left', rtl: true, sign: -1 },
])('the selected tab stays in view, $direction', ({ rtl, sign }) => {
  beforeEach(() => {
    layout.rtl = rtl;
  });

  it('when its label grows, when the list narrows, and not when the user scrolls', () => {
    const tabs = [tcp('a'), tcp('b'), tcp('c')];
    const { container, rerender } = render(bar(tabs, 'c'));
    const list = container.querySelector<HTMLElement>('.tabs')!;
    const active = () => container.querySelector('.tab.active')!;
    // Opened beyond the edge, the last tab is scrolled to.
    expect(list.scrollLeft).toBe(sign * 132);

    // Its port edited to 65014: the label, and with it the tab, grows by 10px past the edge.
    rerender(bar([tabs[0]!, tabs[1]!, tcp('c', 65014)], 'c'));
    act(() => FakeResizeObserver.resized(active()));
    expect(list.scrollLeft).toBe(sign * 142);

    // The user scrolls back to the first tabs: nothing changed size, so the list stays there.
    list.scrollLeft = 0;
    rerender(bar([tabs[0]!, tabs[1]!, tcp('c', 65014)], 'c'));
    expect(list.scrollLeft).toBe(0);

    // A narrower window shows 200px of the list: the tab is brought back.
    layout.shown = 200;
    act(() => FakeResizeObserver.resized(list));
    expect(list.scrollLeft).toBe(sign * 242);
  });

  it('watches the newly selected tab, with one observer at a time, gone with the bar', () => {
    const tabs = [tcp('a'), tcp('b'), tcp('c')];
    const { container, rerender, unmount } = render(bar(tabs, 'c'));
    const list = container.querySelector<HTMLElement>('.tabs')!;
    rerender(bar(tabs, 'a'));
    expect(list.scrollLeft).toBe(0);
    rerender(bar(tabs, 'b'));
    expect(list.scrollLeft).toBe(0);
    expect(FakeResizeObserver.live.size).toBe(1);

    // The middle tab turned to MQTT on 10.0.0.10: 170px wide, it ends 16px past the edge.
    const mqtt = testTab('b', 'mqtt');
    mqtt.config = { ...(mqtt.config as Extract<SessionConfig, { kind: 'mqtt' }>), host: '10.0.0.10' };
    rerender(bar([tabs[0]!, mqtt, tabs[2]!], 'b'));
    act(() => FakeResizeObserver.resized(container.querySelector('.tab.active')!));
    expect(list.scrollLeft).toBe(sign * 16);
    unmount();
    expect(FakeResizeObserver.live.size).toBe(0);
  });
});
