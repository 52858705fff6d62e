"""Scroll bars in the real window. Every area of the page that scrolls, whichever it is, keeps its
bar in a strip of its own, so that no bar lies over a control: filled past overflow (tabs,
profiles, subscriptions, poll devices and table, history, inspector, MQTT panel), every control
takes a click at its centre and near its edges once scrolled to, in English and Arabic. And the
selected tab stays in the tab list's view while its label grows."""

import json
import os
import unittest

from selenium.webdriver.common.actions.action_builder import ActionBuilder
from selenium.webdriver.common.by import By

import page
from test_i18n import texts_of
from test_mqtt import Mosquitto

LANGUAGES = ["en", "ar"]
# The smallest window and the one at start.
SIZES = [(960, 640), (1280, 820)]

# What is wrong with the scroll bars and the controls inside the element that arguments[0]
# selects:
# bars: an element that scrolls (overflow auto or scroll, found by its style, so an area added
#   later is checked too) whose bar takes no room of its own once its content overflows (an
#   overlay bar, which takes the clicks over the strip it covers, drawn or not), or whose bar
#   hangs out of the element that holds it over another;
# hits: a control that, brought into view in its scroll areas, does not take a click at its
#   centre or 3 px inside its ends;
# and the areas that scroll, each with the axes its content overflows in.
CHECK = """
const scope = document.querySelector(arguments[0]);
const found = { bars: [], hits: [], areas: [] };
const name = (e) => {
  const text = (e.getAttribute('aria-label') || e.textContent || e.value || '').trim().slice(0, 30);
  return `${e.tagName.toLowerCase()}.${[...e.classList].join('.')} "${text}"`;
};
const scrolls = (v) => v === 'auto' || v === 'scroll';
const formControl = (e) => ['INPUT', 'SELECT', 'TEXTAREA'].includes(e.tagName);
const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility === 'visible';
const areas = [scope, ...scope.querySelectorAll('*')].filter((e) => {
  const s = getComputedStyle(e);
  return (scrolls(s.overflowX) || scrolls(s.overflowY)) && shown(e);
});

// A bar may hang out of the box that holds its area only where it is cut off or lies over
// nothing but the area's holders: not over another element, drawn over it or under it. Looked at
// first: the engine keeps a bar that the overflow below makes for the rest of the script, and
// lays the area out anew with it.
for (const a of areas) {
  if (formControl(a)) continue;
  const s = getComputedStyle(a);
  const r = a.getBoundingClientRect(), o = a.parentElement.getBoundingClientRect();
  const below = a.offsetHeight - parseFloat(s.borderTopWidth) - parseFloat(s.borderBottomWidth) -
                a.clientHeight >= 2;
  const beside = a.offsetWidth - parseFloat(s.borderLeftWidth) - parseFloat(s.borderRightWidth) -
                 a.clientWidth >= 2;
  const points = [];
  if (below && r.bottom > o.bottom + 0.5)
    points.push([(r.left + r.right) / 2, (Math.max(r.top, o.bottom) + r.bottom) / 2]);
  // A vertical bar stands at the left of a right-to-left area.
  if (beside && s.direction === 'rtl' && r.left < o.left - 0.5)
    points.push([(r.left + Math.min(r.right, o.left)) / 2, (r.top + r.bottom) / 2]);
  if (beside && s.direction !== 'rtl' && r.right > o.right + 0.5)
    points.push([(Math.max(r.left, o.right) + r.right) / 2, (r.top + r.bottom) / 2]);
  for (const [x, y] of points) {
    const stack = document.elementsFromPoint(x, y);
    if (!stack.includes(a)) continue; // cut off there
    const other = stack.find((e) => e !== a && !e.contains(a) && !a.contains(e));
    if (other) found.bars.push(`${name(a)}: its bar hangs over ${name(other)}`);
  }
}

// Each axis that scrolls is made to overflow for a moment (a text area by many lines, any other
// element by a child far larger than it): its bar must then take room beside the content.
for (const a of areas) {
  const s = getComputedStyle(a);
  const borders = { x: parseFloat(s.borderLeftWidth) + parseFloat(s.borderRightWidth),
                    y: parseFloat(s.borderTopWidth) + parseFloat(s.borderBottomWidth) };
  for (const axis of ['x', 'y']) {
    if (!scrolls(axis === 'x' ? s.overflowX : s.overflowY)) continue;
    let undo;
    if (a.tagName === 'TEXTAREA') {
      if (axis === 'x') continue; // its lines wrap
      const value = a.value;
      a.value = 'line\\n'.repeat(500);
      undo = () => { a.value = value; };
    } else if (formControl(a)) {
      continue;
    } else {
      const probe = document.createElement('div');
      probe.style.cssText = axis === 'x'
        ? 'flex: none; width: 100000px; min-width: 100000px; height: 1px'
        : 'flex: none; height: 100000px; min-height: 100000px; width: 1px';
      a.appendChild(probe);
      undo = () => probe.remove();
    }
    const over = axis === 'x' ? a.scrollWidth > a.clientWidth : a.scrollHeight > a.clientHeight;
    // A horizontal bar takes height, a vertical one width.
    const bar = axis === 'x' ? a.offsetHeight - borders.y - a.clientHeight
                             : a.offsetWidth - borders.x - a.clientWidth;
    undo();
    if (over && bar < 2)
      found.bars.push(`${name(a)}: its ${axis === 'x' ? 'horizontal' : 'vertical'} bar lies over ` +
                      'its content');
  }
}

for (const a of areas) {
  if (formControl(a)) continue;
  found.areas.push({ element: a, x: a.scrollWidth > a.clientWidth,
                     y: a.scrollHeight > a.clientHeight });
}

// Every area back at its start, so that going through the controls in their order brings each
// into view at the far edge of its area, where a bar lies (and never under a sticky header).
for (const a of areas) {
  if (formControl(a)) continue;
  a.scrollTop = 0;
  a.scrollLeft = 0;
}
const controls = [...scope.querySelectorAll('button, input, select, textarea')].filter((e) =>
  shown(e) && e.type !== 'file' && e.type !== 'hidden' &&
  getComputedStyle(e).pointerEvents !== 'none');
for (const e of controls) {
  if (!e.isConnected) continue;
  e.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  const r = e.getBoundingClientRect();
  const cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
  const inset = Math.min(3, r.width / 4, r.height / 4);
  const points = [[cx, cy], [r.left + inset, cy], [r.right - inset, cy], [cx, r.top + inset],
                  [cx, r.bottom - inset]];
  for (const [x, y] of points) {
    const hit = document.elementFromPoint(x, y);
    if (hit && (hit === e || e.contains(hit))) continue;
    // The poll table's value column stays at the table's inline end, and what scrolls beneath
    // it is meant to.
    if (hit?.closest('.poll-table tr > :last-child') && e.closest('.poll-table tr > :not(:last-child)'))
      continue;
    const at = (...v) => v.map(Math.round).join('-');
    found.hits.push(`${name(e)}: (${at(x)}, ${at(y)}) of ${at(r.left, r.right)} × ` +
                    `${at(r.top, r.bottom)} reaches ${hit ? name(hit) : 'nothing'}`);
    break;
  }
}
return found;
"""

# The rectangles of the selected tab, its close button and the list's visible part.
ACTIVE_TAB = """
const box = (e) => {
  const r = e.getBoundingClientRect();
  return { left: r.left, right: r.right };
};
const list = document.querySelector('.tabs');
const tab = list.querySelector('.tab.active');
return { list: box(list), tab: box(tab), close: box(tab.querySelector('.tab-close')),
         title: tab.querySelector('.tab-title').textContent, count: list.children.length,
         scrolls: list.scrollWidth > list.clientWidth };
"""


def within(inner, outer):
    return inner["left"] >= outer["left"] - 0.5 and inner["right"] <= outer["right"] + 0.5


class ScrollBarsTest(page.WindowTest):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.broker = Mosquitto()
        cls.addClassCleanup(cls.broker.close)

    def setUp(self):
        self.addCleanup(self.reset)

    def reset(self):
        self.js("document.querySelectorAll('.tab-close').forEach((b) => b.click())")
        self.page.wait(lambda: not self.count(".tab"), "no tab left")
        self.page.resize(1280, 820)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def speak(self, code):
        """The page anew in the language, and the texts it shows in it."""
        self.page.speak(code)
        return texts_of(code)

    def count(self, selector):
        return len(self.driver.find_elements(By.CSS_SELECTOR, selector))

    def open_tabs(self, label, ready, n):
        for _ in range(n):
            before = self.count(".tab")
            self.page.open_tab(label, ready)
            self.page.wait(lambda: self.count(".tab") == before + 1, "the new tab")

    def many_tabs(self, texts, width, height):
        """A window of the size with twelve TCP client tabs, more than the list shows."""
        self.reset()
        self.page.resize(width, height)
        self.open_tabs(texts["kind.tcp_client"], ".inspector-form", 12)
        shown = self.js(ACTIVE_TAB)
        self.assertTrue(shown["scrolls"], shown)
        return shown

    def select_tab(self, title):
        # Clicked from the script: which clicks the tab list takes is what the checks test.
        self.js("""for (const t of document.querySelectorAll('.tab-title')) {
                     if (t.textContent === arguments[0]) t.closest('.tab-main').click();
                   }""", title)
        self.page.wait(lambda: self.js(ACTIVE_TAB)["title"] == title, f"the tab {title}")

    def check(self, scope, overflowing, what):
        found = self.js(CHECK, scope)
        self.assertEqual({"bars": found["bars"], "hits": found["hits"]}, {"bars": [], "hits": []},
                         what)
        # The areas this scenario fills do overflow, so the checks above had bars to find.
        for selector in overflowing:
            element = self.driver.find_element(By.CSS_SELECTOR, selector)
            area = next((a for a in found["areas"] if a["element"] == element), None)
            self.assertIsNotNone(area, f"{what}: {selector} does not scroll")
            self.assertTrue(area["x"] or area["y"], f"{what}: {selector} does not overflow")

    def fill(self, code):
        """Every list of the page filled past what its area shows, the tabs past the bar."""
        p = self.page
        entries = [{"id": f"h{i}", "ts": "10:00:00", "mode": "ascii", "payload": f"entry {i}",
                    "count": 1, "direction": "tx" if i % 2 else "rx"} for i in range(60)]
        self.js("localStorage.setItem('quillmoor.sends', arguments[0])", json.dumps(entries))
        # Unwrapped, the log scrolls sideways; in a right-to-left page each long body does.
        self.js("localStorage.setItem('quillmoor.rx', JSON.stringify({wrap: false}))")
        texts = self.speak(code)
        folder = os.path.join(self.desk.root, "config", "com.quillmoor.app")
        os.makedirs(folder, exist_ok=True)
        profiles = [{"id": f"p{i}", "name": f"Bench {i}",
                     "config": {"kind": "tcp_client", "host": "127.0.0.1", "port": 9000 + i}}
                    for i in range(14)]
        with open(os.path.join(folder, "profiles.json"), "w") as f:
            json.dump(profiles, f)

        self.open_tabs(texts["kind.modbus_tcp"], ".poll", 1)
        for n in range(2, 13):
            p.click(self.driver.find_element(By.CSS_SELECTOR, ".poll-device-actions button"))
            p.wait(lambda: self.count(".poll-device") == n, f"{n} poll devices")
        # The first device is the one a panel shows anew when its tab is selected again.
        self.js("document.querySelector('.poll-device').click()")
        p.wait(lambda: self.js(
            "return document.querySelector('.poll-device').classList.contains('active')"),
            "the first device")
        p.set_field(texts["quantity"], "60", ".poll-tools")
        p.wait(lambda: self.count(".poll-table tbody tr") == 60, "60 rows in the poll table")

        self.open_tabs(texts["kind.mqtt"], ".mqtt", 1)
        p.set_field(texts["port"], str(self.broker.port))
        p.press(texts["connect"], ".inspector")
        p.wait(lambda: p.state_is("connected"), "the MQTT tab to connect")
        for n in range(1, 13):
            # The last one long, so that the log's newest rows run past its width.
            p.set_field(texts["topic"], f"lab/{n}/#" if n < 12 else "lab/" + "x" * 150, ".mqtt")
            p.press(texts["subscribe"], ".mqtt")
            p.wait(lambda: self.count(".mqtt .profile-row") == n, f"{n} subscriptions")

        self.open_tabs(texts["kind.tcp_client"], ".inspector-form", 8)
        return texts

    def test_no_scroll_bar_lies_over_a_control(self):
        p = self.page
        for code in LANGUAGES:
            self.reset()
            texts = self.fill(code)
            for width, height in SIZES:
                self.page.resize(width, height)
                with self.subTest(language=code, size=(width, height), shown="TCP client"):
                    self.select_tab("TCP-C :9000")
                    self.check("body", [".tabs", ".inspector", ".history-list"], "TCP client")
                with self.subTest(language=code, size=(width, height), shown="MQTT"):
                    self.select_tab("MQTT 127.0.0.1")
                    self.check("body", [".tabs", ".stage-main > .panel", ".mqtt .profile-list"],
                               "MQTT")
                with self.subTest(language=code, size=(width, height), shown="Modbus"):
                    self.select_tab("MB-TCP :502")
                    self.check("body", [".tabs", ".poll-devices", ".poll-table"], "Modbus")
                with self.subTest(language=code, size=(width, height), shown="profiles"):
                    p.press(texts["profiles"], ".toolbar-actions")
                    try:
                        p.wait(lambda: self.count(".drawer .profile-row") == 14,
                               "14 profiles listed")
                        self.check(".drawer", [".drawer .profile-list"], "profiles")
                    finally:
                        self.js("arguments[0].click()", p.button(texts["close"], ".drawer"))
                        p.wait(lambda: not self.count(".drawer"), "the drawer to close")
                with self.subTest(language=code, size=(width, height), shown="settings"):
                    p.press(texts["settings"], ".toolbar-actions")
                    try:
                        p.wait(lambda: self.count(".modal"), "the settings")
                        self.check(".modal", [], "settings")
                    finally:
                        self.js("arguments[0].click()", p.button(texts["close"], ".modal"))
                        p.wait(lambda: not self.count(".modal"), "the settings to close")
            p.screenshot(f"scroll-bars-{code}.png")

    def test_a_click_on_the_selected_tabs_close_button_closes_it(self):
        for code in LANGUAGES:
            texts = self.speak(code)
            for width, height in SIZES:
                with self.subTest(language=code, size=(width, height)):
                    self.many_tabs(texts, width, height)
                    # A real pointer click at the centre of the selected tab's ×, then on its
                    # lower half, each closing the tab then selected.
                    for down in (0, 6):
                        before = self.count(".tab")
                        x, y = self.js(
                            "const r = document.querySelector('.tab.active .tab-close')"
                            ".getBoundingClientRect();"
                            " return [r.left + r.width / 2, r.top + r.height / 2]")
                        click = ActionBuilder(self.driver)
                        click.pointer_action.move_to_location(round(x), round(y) + down).click()
                        click.perform()
                        try:
                            self.page.wait(lambda: self.count(".tab") == before - 1,
                                           "the tab to close")
                        except TimeoutError:
                            raise AssertionError(f"a click {down}px below the centre of the "
                                                 "selected tab's × did not close it")

    def test_the_selected_tab_stays_in_view_as_its_label_grows(self):
        p = self.page
        for code in LANGUAGES:
            texts = self.speak(code)
            for width, height in SIZES:
                with self.subTest(language=code, size=(width, height)):
                    shown = self.many_tabs(texts, width, height)
                    self.assertTrue(within(shown["close"], shown["list"]), shown)
                    # Typed digit by digit, the newest tab's label grows by one with each.
                    p.set_field(texts["port"], "65014")
                    p.wait(lambda: self.js(ACTIVE_TAB)["title"] == "TCP-C :65014", "the new label")

                    def in_view():
                        shown = self.js(ACTIVE_TAB)
                        return within(shown["tab"], shown["list"])
                    try:
                        p.wait(in_view, "the whole tab in the list's view")
                    except TimeoutError:
                        raise AssertionError(f"the tab left the view: {self.js(ACTIVE_TAB)}")
                    p.screenshot(f"scroll-bars-tab-{code}-{width}.png")


if __name__ == "__main__":
    unittest.main()
