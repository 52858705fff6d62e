"""Reading and driving the page of a running program by its classes and labels, as a user does."""

import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.select import Select

import desktop

# The layout checks' view of an area: where it shows its content.
SCROLLPORT_JS = """
// The part of a that shows its content: inside the borders, beside a scroll bar of its own
// (which stands at the left in a right-to-left area).
const scrollport = (a) => {
  const r = a.getBoundingClientRect();
  const s = getComputedStyle(a);
  const border = parseFloat(s.borderLeftWidth);
  const bar = r.width - border - parseFloat(s.borderRightWidth) - a.clientWidth;
  const left = r.left + border + (s.direction === 'rtl' ? bar : 0), top = r.top + a.clientTop;
  return { left, top, right: left + a.clientWidth, bottom: top + a.clientHeight };
};
"""

# The control of the field whose own label reads the text, within a scope.
FIND_FIELD = """
const [scope, text] = arguments;
for (const f of document.querySelectorAll(scope + ' .field')) {
  const l = f.querySelector(':scope > label');
  if (l && l.textContent === text) return f.querySelector('input, select, textarea');
}
for (const l of document.querySelectorAll(scope + ' label.check')) {
  if (l.textContent.trim() === text) return l.querySelector('input');
}
return null;
"""

ROWS = """
return [...document.querySelectorAll('.rows .frame')].map((r) => ({
  dir: r.classList[1],
  heading: r.querySelector('.json-topic')?.textContent ?? null,
  body: r.querySelector('.body').textContent,
  peer: r.querySelector('.peer')?.textContent ?? null,
}));
"""


class Page:
    def __init__(self, desk):
        self.desk = desk
        self.driver = desk.driver

    def settled(self):
        """Waits until the page has written its display settings once (it does so as it applies
        them, colours included), so that a value stored after this is not written over."""
        self.wait(lambda: self.js(
            "return document.documentElement.style.getPropertyValue('--rx') !== ''"),
            "the page to apply its settings")

    def speak_english(self):
        self.settled()
        self.js("localStorage.setItem('quillmoor.ui', JSON.stringify({lang: 'en'}))")
        self.driver.refresh()
        self.wait(lambda: self.js("return !!document.querySelector('.empty-logo')"),
                  "the page to load again")

    def speak(self, code):
        """Reloads the page in the language of the code."""
        self.settled()
        self.js("localStorage.setItem('quillmoor.ui', JSON.stringify({lang: arguments[0]}))", code)
        self.driver.refresh()
        self.wait(lambda: self.js(
            "return !!document.querySelector('.empty-logo') &&"
            " [document.documentElement.lang, document.documentElement.lang.split('-')[0]]"
            ".includes(arguments[0])", code),
            f"the page in {code}")

    def resize(self, width, height):
        self.driver.set_window_size(width, height)
        self.wait(lambda: self.js("return [innerWidth, innerHeight]") == [width, height],
                  f"a window of {width} × {height}")

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def wait(self, check, what, timeout=desktop.WAIT):
        return desktop.wait_until(check, timeout, what)

    def text(self, selector):
        return self.js("return document.querySelector(arguments[0])?.textContent ?? null", selector)

    def texts(self, selector):
        return self.js("return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent)",
                       selector)

    def click(self, element):
        self.js("arguments[0].scrollIntoView({block: 'nearest'})", element)
        element.click()

    def button(self, text, scope="body"):
        for b in self.driver.find_elements(By.CSS_SELECTOR, f"{scope} button"):
            if b.text.strip() == text and b.is_displayed():
                return b
        raise AssertionError(f"no button {text!r} in {scope}")

    def press(self, text, scope="body"):
        self.click(self.button(text, scope))

    def field(self, label, scope=".inspector"):
        return self.wait(lambda: self.js(FIND_FIELD, scope, label), f"the field {label!r}")

    def type_into(self, element, text):
        self.click(element)
        element.send_keys(Keys.CONTROL, "a")
        element.send_keys(Keys.BACKSPACE)
        if text:
            element.send_keys(text)

    def set_field(self, label, text, scope=".inspector"):
        control = self.field(label, scope)
        self.type_into(control, text)
        self.wait(lambda: self.field(label, scope).get_attribute("value") == text,
                  f"{label} = {text!r}")

    def choose(self, label, value, scope):
        Select(self.field(label, scope)).select_by_value(value)
        self.wait(lambda: self.field(label, scope).get_attribute("value") == value,
                  f"{label} = {value!r}")

    def set_check(self, label, on, scope):
        box = self.field(label, scope)
        if box.is_selected() != on:
            self.click(box)
        self.wait(lambda: self.field(label, scope).is_selected() == on, f"{label} {on}")

    def open_tab(self, kind, ready=".inspector .inspector-form"):
        """Opens a tab of the kind from the "+" menu and waits for what ready selects."""
        self.click(self.driver.find_element(By.CSS_SELECTOR, ".tab-add"))
        items = self.wait(
            lambda: self.driver.find_elements(By.CSS_SELECTOR, ".kind-menu [role=menuitem]"),
            "the kind menu")
        for item in items:
            if item.text.strip() == kind:
                self.click(item)
                break
        else:
            raise AssertionError(f"no kind {kind!r} in the menu")
        self.wait(lambda: self.driver.find_elements(By.CSS_SELECTOR, ready),
                  f"the new tab's {ready}")

    def close_tabs(self):
        # A click on a tab the bar's edge cuts first brings it into view: two clicks at most each.
        for _ in range(100):
            closers = self.driver.find_elements(By.CSS_SELECTOR, ".tab-close")
            if not closers:
                return
            self.click(closers[0])
        raise AssertionError("tabs did not close")

    def state_is(self, state):
        return bool(self.driver.find_elements(By.CSS_SELECTOR, f".log-head .status.{state}"))

    def connect(self):
        self.press("Connect", ".inspector")
        self.wait(lambda: self.state_is("connected"), "the session to connect")

    def rows(self):
        return self.js(ROWS)

    def wait_row(self, matches, what):
        """Waits for a row of the log for which matches(row) holds, and returns it."""
        try:
            return self.wait(lambda: next((r for r in self.rows() if matches(r)), None), what)
        except TimeoutError:
            raise AssertionError(f"{what}: rows are {self.rows()}")

    def next_frame(self):
        """Returns once the page has drawn a frame begun after the call: what is in its state
        by then is drawn, or scheduled by what the frame did."""
        self.desk.call("requestAnimationFrame(() => requestAnimationFrame(() => done(true)))")

    def screenshot(self, name):
        # The window is captured as last painted: let the page draw its newest state first.
        self.next_frame()
        self.desk.screenshot(name)


class WindowTest(unittest.TestCase):
    """Tests that share one window of the program, started for their class."""

    binary = None  # another build of the program to drive

    @classmethod
    def setUpClass(cls):
        cls.desk = desktop.Desktop(binary=cls.binary)
        # Also when the class's own set-up fails after this.
        cls.addClassCleanup(cls.desk.stop)
        cls.driver = cls.desk.driver
        cls.page = Page(cls.desk)
