"""Layout as the real engine lays it out: at the window sizes and in the languages the page is
made for, every control can be seen (or scrolled to), takes a click anywhere on it, overlaps no
other and shows its whole text; and the selected tab is always in the tab bar's view."""

import pathlib
import re
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.common.by import By

import desktop
import page

# The smallest window, the one at start, a large one.
SIZES = [(960, 640), (1280, 820), (1920, 1080)]
# Long words, long compounds, right to left, wide glyphs, long words of a tall script.
LANGUAGES = ["en", "de", "fi", "el", "ar", "zh", "ta"]
# Places of the kinds in the "+" menu.
TCP_CLIENT, UDP, MQTT, MODBUS_TCP = 0, 2, 4, 5

# What is wrong with the controls inside the element that arguments[0] selects (if there is one),
# by kind:
# reach: a control that cannot be brought wholly into view (it lies outside the scrollable area
#   of the area it scrolls in, or is cut by an area that does not scroll, or that area itself
#   is out of view);
# hit: a control wholly in view that does not take a click at its centre or near its edges;
# overlap: two controls whose visible parts overlap;
# fit: a select, text input or button whose text does not fit inside it.
PROBLEMS = """
const scope = document.querySelector(arguments[0]);
const found = { reach: [], hit: [], overlap: [], fit: [] };
if (!scope) return found;
const name = (e) => {
  const text = (e.getAttribute('aria-label') || e.textContent || e.value || '').trim().slice(0, 30);
  return `${e.tagName.toLowerCase()}.${[...e.classList].join('.')} "${text}"`;
};
const box = (r) => ({ left: r.left, top: r.top, right: r.right, bottom: r.bottom });
""" + page.SCROLLPORT_JS + """
const cut = (a, b) => ({ left: Math.max(a.left, b.left), top: Math.max(a.top, b.top),
                         right: Math.min(a.right, b.right), bottom: Math.min(a.bottom, b.bottom) });
const empty = (r) => r.right - r.left < 0.5 || r.bottom - r.top < 0.5;
const within = (r, o) => r.left >= o.left - 0.5 && r.right <= o.right + 0.5 &&
                         r.top >= o.top - 0.5 && r.bottom <= o.bottom + 0.5;
const same = (a, b) => ['left', 'top', 'right', 'bottom'].every((k) => Math.abs(a[k] - b[k]) <= 0.5);
const viewport = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
const scrolls = (v) => v === 'auto' || v === 'scroll';
const clips = (s) => s.overflowX !== 'visible' || s.overflowY !== 'visible';

// Why r (the rectangle of e) cannot be brought wholly into view, or null.
function unreachable(e, r) {
  for (let a = e.parentElement; a; a = a.parentElement) {
    const s = getComputedStyle(a);
    if (!clips(s)) continue;
    const port = scrollport(a);
    const sx = scrolls(s.overflowX), sy = scrolls(s.overflowY);
    if (!sx && !sy) {
      if (!within(r, port)) return `cut by ${name(a)}`;
      continue;
    }
    // r in the content coordinates of a; a right-to-left area scrolls to negative offsets.
    const x = r.left - port.left + a.scrollLeft, y = r.top - port.top + a.scrollTop;
    const w = r.right - r.left, h = r.bottom - r.top;
    const start = s.direction === 'rtl' ? a.clientWidth - a.scrollWidth : 0;
    const inX = sx ? w <= a.clientWidth + 0.5 && x >= start - 0.5 && x + w <= start + a.scrollWidth + 0.5
                   : r.left >= port.left - 0.5 && r.right <= port.right + 0.5;
    const inY = sy ? h <= a.clientHeight + 0.5 && y >= -0.5 && y + h <= a.scrollHeight + 0.5
                   : r.top >= port.top - 0.5 && r.bottom <= port.bottom + 0.5;
    if (!inX || !inY) return `outside what ${name(a)} scrolls to`;
    const why = unreachable(a, box(a.getBoundingClientRect()));
    return why && `in ${name(a)}, which is ${why}`;
  }
  return within(r, viewport) ? null : 'outside the window';
}

// The poll table's value column stays at the table's inline end and what scrolls beneath it is
// seen only beside it.
function beside(e, r) {
  const value = e.closest('.poll-table tr')?.lastElementChild;
  if (!value || value.contains(e)) return r;
  const v = value.getBoundingClientRect();
  return getComputedStyle(value).direction === 'rtl' ? { ...r, left: Math.max(r.left, v.right) }
                                                     : { ...r, right: Math.min(r.right, v.left) };
}

function visible(e) {
  let r = beside(e, box(e.getBoundingClientRect()));
  for (let a = e.parentElement; a; a = a.parentElement) {
    if (clips(getComputedStyle(a))) r = cut(r, scrollport(a));
  }
  return cut(r, viewport);
}

// The box a text takes in the font of e, lines at their natural height.
function textBox(e, text) {
  const probe = document.createElement('span');
  const s = getComputedStyle(e);
  probe.style.cssText = 'position: fixed; visibility: hidden; display: inline-block; ' +
    'white-space: pre; line-height: normal; padding: 0; border: 0';
  probe.style.font = s.font;
  probe.style.letterSpacing = s.letterSpacing;
  probe.textContent = text || ' ';
  document.body.appendChild(probe);
  const r = probe.getBoundingClientRect();
  probe.remove();
  return r;
}

const controls = [...scope.querySelectorAll(
  'button, input:not([type=file]):not([hidden]), select, textarea, .field > span:first-child, ' +
  '.field > label, .check > span, .poll-status > *')].filter((e) => e.getClientRects().length > 0);

for (const e of controls) {
  const r = box(e.getBoundingClientRect());
  const why = empty(r) ? 'of no size' : unreachable(e, r);
  if (why) found.reach.push(`${name(e)}: ${why}`);
}

for (const e of controls) {
  const r = box(e.getBoundingClientRect());
  if (empty(r) || !same(r, visible(e))) continue;
  const cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
  const inset = Math.min(3, (r.right - r.left) / 4, (r.bottom - r.top) / 4);
  const points = [[cx, cy], [r.left + inset, cy], [r.right - inset, cy], [cx, r.top + inset],
                  [cx, r.bottom - inset]];
  for (const [x, y] of points) {
    const hit = document.elementFromPoint(x, y);
    if (hit && (hit === e || e.contains(hit))) continue;
    found.hit.push(`${name(e)}: (${Math.round(x)}, ${Math.round(y)}) reaches ${hit ? name(hit) : 'nothing'}`);
    break;
  }
}

const shown = controls.map((e) => [e, visible(e)]).filter(([, r]) => !empty(r));
for (let i = 0; i < shown.length; i++) {
  for (let j = i + 1; j < shown.length; j++) {
    const [a, ra] = shown[i], [b, rb] = shown[j];
    if (a.contains(b) || b.contains(a) || empty(cut(ra, rb))) continue;
    found.overlap.push(`${name(a)} and ${name(b)}`);
  }
}

for (const e of controls) {
  const s = getComputedStyle(e);
  if (e.tagName === 'BUTTON') {
    if (e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1)
      found.fit.push(`${name(e)}: its label runs out of it`);
    continue;
  }
  const isText = e.tagName === 'INPUT' && (e.type === 'text' || e.type === 'number');
  if (e.tagName !== 'SELECT' && !isText) continue;
  const width = e.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
  const height = e.clientHeight - parseFloat(s.paddingTop) - parseFloat(s.paddingBottom);
  const text = e.tagName === 'SELECT' ? e.options[e.selectedIndex]?.text ?? '' : e.value;
  const t = textBox(e, text);
  if (t.width > width + 0.5 || e.scrollWidth > e.clientWidth + 1)
    found.fit.push(`${name(e)}: "${text}" needs ${Math.ceil(t.width)}px of ${Math.floor(width)}px`);
  // A text input scrolls its line up and down within itself; a select cuts it at its content box.
  if (e.tagName === 'SELECT' && t.height > height + 0.5)
    found.fit.push(`${name(e)}: "${text}" needs ${Math.ceil(t.height)}px high of ${Math.floor(height)}px`);
}
return found;
"""


# Every language the page speaks, in the order of its list.
ALL_LANGUAGES = re.findall(r"\{ code: '([^']+)'",
                           (pathlib.Path(__file__).parents[2] / "ui/src/i18n/languages.ts").read_text())

# The buttons shown whose label takes more than one line, or runs out of the button. A button may
# hold parts of its own (a device's name above its line of details): each text of it stands on
# one line. A line is told by the boxes of a text's characters: on one line they overlap in
# height, on two they do not.
WRAPPED_BUTTONS = """
const found = [];
for (const b of document.querySelectorAll('button')) {
  if (b.getClientRects().length === 0 || getComputedStyle(b).visibility === 'hidden') continue;
  // The poll's device column wraps its labels where it lacks the room (its own rule).
  if (b.closest('.poll-devices')) continue;
  const name = `${[...b.classList].join('.')} "${(b.textContent || b.getAttribute('aria-label') || '').trim().slice(0, 40)}"`;
  const texts = document.createTreeWalker(b, NodeFilter.SHOW_TEXT);
  let most = 0;
  for (let node = texts.nextNode(); node; node = texts.nextNode()) {
    if (node.data.trim() === '') continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    const lines = [];
    for (const r of range.getClientRects()) {
      if (r.width < 0.5 || r.height < 0.5) continue;
      const line = lines.find((l) => r.top < l.bottom - 1 && r.bottom > l.top + 1);
      if (line) { line.top = Math.min(line.top, r.top); line.bottom = Math.max(line.bottom, r.bottom); }
      else lines.push({ top: r.top, bottom: r.bottom });
    }
    most = Math.max(most, lines.length);
  }
  if (most > 1) found.push(`${name}: ${most} lines`);
  else if (b.scrollWidth > b.clientWidth + 1 || b.scrollHeight > b.clientHeight + 1)
    found.push(`${name}: runs out of the button`);
}
return found;
"""

class LayoutTest(page.WindowTest):
    def setUp(self):
        self.addCleanup(self.reset)

    def reset(self):
        self.page.close_tabs()
        self.resize(1280, 820)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def speak(self, code):
        self.page.speak(code)

    def resize(self, width, height):
        self.page.resize(width, height)

    def open_kind(self, index, ready):
        self.page.click(self.driver.find_element(By.CSS_SELECTOR, ".tab-add"))
        items = self.page.wait(
            lambda: self.driver.find_elements(By.CSS_SELECTOR, ".kind-menu [role=menuitem]"),
            "the kind menu")
        count = len(self.driver.find_elements(By.CSS_SELECTOR, ".tab"))
        self.page.click(items[index])
        self.page.wait(lambda: len(self.driver.find_elements(By.CSS_SELECTOR, ".tab")) == count + 1
                       and self.driver.find_elements(By.CSS_SELECTOR, ready), f"a new tab's {ready}")

    def artefact(self, name):
        # A loaded machine has let a frame wait longer than the script limit; the picture is a
        # record, not a check, so it is then taken as last painted.
        try:
            self.page.screenshot(name)
        except TimeoutException:
            self.desk.screenshot(name)

    def problems(self, scope):
        return self.js(PROBLEMS, scope)

    def test_the_fold_button_takes_a_click_anywhere_on_it(self):
        for code in ("en", "ar"):
            self.speak(code)
            for kind, ready in ((TCP_CLIENT, ".inspector-form"), (MQTT, ".mqtt")):
                with self.subTest(language=code, kind=kind):
                    self.open_kind(kind, ready)
                    # The inspector is longer than the window, so it scrolls.
                    self.assertTrue(self.js(
                        "const i = document.querySelector('.inspector');"
                        " return i.scrollHeight > i.clientHeight"))
                    points = self.js("""
                        const b = document.querySelector('.inspector .pane-toggle');
                        const r = b.getBoundingClientRect();
                        const at = [[r.left + r.width / 2, r.top + r.height / 2],
                                    [r.left + 3, r.top + 3], [r.right - 3, r.top + 3],
                                    [r.left + 3, r.bottom - 3], [r.right - 3, r.bottom - 3]];
                        return at.map(([x, y]) => {
                          const hit = document.elementFromPoint(x, y);
                          return [Math.round(x), Math.round(y), hit === b || b.contains(hit)];
                        });""")
                    self.assertEqual([p for p in points if not p[2]], [], "points not on the button")
                    fold = self.driver.find_element(By.CSS_SELECTOR, ".inspector .pane-toggle")
                    # A real pointer click at the button's centre.
                    ActionChains(self.driver).move_to_element(fold).click().perform()
                    self.page.wait(lambda: self.js(
                        "return document.querySelector('.stage').classList.contains('left-closed')"),
                        "the inspector to fold")
                    self.driver.find_element(By.CSS_SELECTOR, ".pane-rail .pane-toggle").click()
                    self.page.wait(lambda: self.driver.find_elements(By.CSS_SELECTOR, ".inspector"),
                                   "the inspector to open again")
                    self.page.close_tabs()

    def test_every_poll_control_can_be_reached_and_none_overlaps(self):
        for code in LANGUAGES:
            self.speak(code)
            self.open_kind(MODBUS_TCP, ".poll")
            # Two devices: the list holds both and the counters line says they take turns.
            self.page.click(self.driver.find_element(By.CSS_SELECTOR, ".poll-device-actions button"))
            self.page.wait(lambda: len(self.driver.find_elements(By.CSS_SELECTOR, ".poll-device")) == 2,
                           "a second device")
            for width, height in SIZES:
                with self.subTest(language=code, size=(width, height)):
                    self.resize(width, height)
                    found = self.problems(".panel")
                    self.assertEqual({k: v for k, v in found.items() if v}, {})
                    tools = self.js("const t = document.querySelector('.poll-tools');"
                                    " return [t.scrollHeight, t.getBoundingClientRect().height]")
                    # The settings are kept low, for the table's sake, and scroll; a large window
                    # shows them all without a scroll in every language.
                    self.assertLessEqual(tools[1], min(220, 0.24 * height) + 0.5, "the tools' height")
                    if width >= 1920:
                        self.assertLessEqual(tools[0], tools[1], "the tools scroll")
            self.artefact(f"layout-poll-{code}.png")
            self.page.close_tabs()

    def test_every_control_of_the_stage_can_be_reached_and_clicked(self):
        # Inspector, log, composer or panel, and history, in the smallest window and the one at
        # start (the text fit of the controls is the next test's).
        kinds = [(TCP_CLIENT, ".inspector-form"), (MQTT, ".mqtt"), (MODBUS_TCP, ".poll")]
        for code in ("en", "de", "ar"):
            self.speak(code)
            for kind, ready in kinds:
                self.open_kind(kind, ready)
                for width, height in SIZES[:2]:
                    with self.subTest(language=code, kind=kind, size=(width, height)):
                        self.resize(width, height)
                        found = self.problems(".stage")
                        self.assertEqual({k: v for k, v in found.items() if v and k != "fit"}, {})
                self.page.close_tabs()

    def test_selects_and_inputs_show_their_whole_text(self):
        kinds = [(TCP_CLIENT, ".inspector-form"), (UDP, ".inspector-form"), (MQTT, ".mqtt"),
                 (MODBUS_TCP, ".poll")]
        for code in LANGUAGES:
            self.speak(code)
            for kind, ready in kinds:
                self.open_kind(kind, ready)
                # Both widths of the inspector: above and below the breakpoint.
                for width, height in SIZES[:2]:
                    with self.subTest(language=code, kind=kind, size=(width, height)):
                        self.resize(width, height)
                        unfit = self.problems(".inspector")["fit"] + self.problems(".panel")["fit"]
                        self.assertEqual(unfit, [])
                self.page.close_tabs()

    def test_every_button_label_stands_on_one_line(self):
        # Every kind's stage, the "+" menu, the settings dialog and the profiles drawer, in every
        # language, in the smallest window and the one at start.
        kinds = [(TCP_CLIENT, ".inspector-form"), (1, ".inspector-form"), (UDP, ".inspector-form"),
                 (3, ".inspector-form"), (MQTT, ".mqtt"), (MODBUS_TCP, ".poll"), (6, ".poll")]
        found = {}
        for code in ALL_LANGUAGES:
            self.speak(code)
            for kind, ready in kinds:
                self.open_kind(kind, ready)
            tabs = self.driver.find_elements(By.CSS_SELECTOR, ".tab-main")
            for width, height in ((960, 640), (1280, 800)):
                self.resize(width, height)
                wrapped = set()
                for n, tab in enumerate(tabs):
                    self.page.click(tab)
                    self.page.wait(lambda: tab.get_attribute("aria-selected") == "true", "the tab")
                    wrapped.update(self.js(WRAPPED_BUTTONS))
                    if n in (0, 4) and code in ("en", "ar", "de", "ta"):
                        self.artefact(f"layout-buttons-{code}-{n}-{width}.png")
                for opener, ready, closer in (
                        (".tab-add", ".kind-menu", ".tab-add"),
                        (".toolbar-actions .toolbar-link:last-child", ".modal", ".modal-actions button.primary"),
                        (".toolbar-actions .toolbar-link:first-child", ".drawer", ".drawer-actions button")):
                    self.page.click(self.driver.find_element(By.CSS_SELECTOR, opener))
                    self.page.wait(lambda: self.driver.find_elements(By.CSS_SELECTOR, ready), ready)
                    wrapped.update(self.js(WRAPPED_BUTTONS))
                    self.page.click(self.driver.find_element(By.CSS_SELECTOR, closer))
                    self.page.wait(lambda: not self.driver.find_elements(By.CSS_SELECTOR, ready),
                                   f"{ready} to close")
                if wrapped:
                    found[f"{code} {width}×{height}"] = sorted(wrapped)
            self.page.close_tabs()
        self.assertEqual(found, {})

    def test_the_selected_tab_is_scrolled_into_view(self):
        geometry = """
            const rect = (e) => { const r = e.getBoundingClientRect();
                                  return {left: r.left, right: r.right}; };
            const list = document.querySelector('.tabs');
            const tabs = [...list.querySelectorAll('.tab')];
            return {list: rect(list), active: rect(list.querySelector('.tab.active')),
                    last: rect(tabs.at(-1)), add: rect(document.querySelector('.tab-add')),
                    scrolls: list.scrollWidth > list.clientWidth};"""

        def assert_in_view(what):
            g = self.js(geometry)
            self.assertGreaterEqual(g["active"]["left"], g["list"]["left"] - 0.5, what)
            self.assertLessEqual(g["active"]["right"], g["list"]["right"] + 0.5, what)
            return g

        for code in ("en", "ar"):
            with self.subTest(language=code):
                self.speak(code)
                for n in range(14):
                    self.open_kind(TCP_CLIENT, ".inspector-form")
                    g = assert_in_view(f"new tab {n + 1}")
                self.assertTrue(g["scrolls"])
                # The last tab, just opened, lies wholly beside "+", not under it.
                self.assertTrue(g["last"]["right"] <= g["add"]["left"] + 0.5
                                or g["last"]["left"] >= g["add"]["right"] - 0.5, g)
                # Scrolled back to the first tabs by hand, a new tab comes into view again.
                self.js("document.querySelector('.tabs').scrollLeft = 0")
                self.open_kind(TCP_CLIENT, ".inspector-form")
                assert_in_view("a new tab after scrolling back")
                self.artefact(f"layout-tabs-{code}.png")
                self.page.close_tabs()


if __name__ == "__main__":
    unittest.main()
