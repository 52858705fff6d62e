"""Right-to-left languages mirror the window, and a backend refusal reads in the chosen language."""

import os
import shutil
import sys
import tempfile
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

import desktop
from test_i18n import Window, texts_of

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from harness_client import refusing_port  # noqa: E402

# What the operating system says, in the C locale, when nothing listens on a port.
REFUSED = "Connection refused (os error 111)"


class RightToLeftTest(unittest.TestCase):
    def setUp(self):
        self.root = None
        self.window = None

    def tearDown(self):
        self.stop()

    def stop(self):
        if self.window is not None:
            self.window.stop()
            self.window = None
        if self.root is not None:
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None

    def start(self, locale):
        self.stop()
        self.root = tempfile.mkdtemp(prefix="tarnwick-e2e-rtl-")
        self.window = Window(self.root, {"LANG": locale})
        return self.window

    def boxes(self, window):
        """The left and right edges of the parts whose order the direction decides."""
        return window.script(
            "const box = (s) => { const r = document.querySelector(s).getBoundingClientRect();"
            "  return [r.left, r.right]; };"
            "return { tab: box('.tabs .tab'), add: box('.tab-add'), actions: box('.toolbar-actions'),"
            "  inspector: box('.inspector'), main: box('.stage-main'), history: box('.stage > :last-child') };")

    def open_tcp_client(self, window, texts):
        driver = window.driver
        driver.find_element(By.CSS_SELECTOR, ".tab-add").click()
        items = desktop.wait_until(
            lambda: driver.find_elements(By.CSS_SELECTOR, ".kind-menu [role=menuitem]"),
            desktop.WAIT,
            "the kind menu")
        next(i for i in items if i.text == texts["kind.tcp_client"]).click()
        desktop.wait_until(lambda: driver.find_elements(By.CSS_SELECTOR, ".inspector .inspector-form"),
                           desktop.WAIT, "the inspector")

    def set_field(self, window, label, value):
        control = window.script(
            """for (const f of document.querySelectorAll('.inspector .field')) {
                 const l = f.querySelector(':scope > label');
                 if (l && l.textContent === arguments[0]) return f.querySelector('input, select');
               }
               return null;""", label)
        self.assertIsNotNone(control, label)
        # A controlled input keeps its value through clear(): select what it holds and type over it.
        control.click()
        control.send_keys(Keys.CONTROL, "a")
        control.send_keys(str(value))
        desktop.wait_until(lambda: control.get_attribute("value") == str(value), desktop.WAIT,
                           f"{label} = {value}")

    def press(self, window, text, scope):
        for button in window.driver.find_elements(By.CSS_SELECTOR, f"{scope} button"):
            if button.text == text:
                button.click()
                return
        raise AssertionError(f"no button {text!r} in {scope}")

    def shown_texts(self, window):
        return window.script(
            "return [document.querySelector('.log-head .status').textContent]"
            ".concat([...document.querySelectorAll('.rows .frame .body')].map((b) => b.textContent))")

    def test_the_window_is_mirrored_and_a_refusal_is_translated(self):
        # desktop locale, the language chosen, its direction; English shows the unmirrored order
        languages = [
            ("ar_EG.UTF-8", "ar", "rtl"),
            ("he_IL.UTF-8", "he", "rtl"),
            ("fa_IR.UTF-8", "fa", "rtl"),
            ("ur_PK.UTF-8", "ur", "rtl"),
            ("en_US.UTF-8", "en", "ltr"),
        ]
        for locale, code, direction in languages:
            with self.subTest(language=code):
                window = self.start(locale)
                window.wait_html(code, direction)
                texts = texts_of(code)
                self.open_tcp_client(window, texts)

                # Reading order runs from the first tab over "+" to the toolbar's links, and from
                # the inspector over the log to the history: leftwards in a right-to-left page.
                b = self.boxes(window)
                rows = [("tab", "add"), ("add", "actions"), ("inspector", "main"), ("main", "history")]
                for first, then in rows:
                    if direction == "rtl":
                        self.assertGreaterEqual(b[first][0], b[then][1], f"{first} right of {then}")
                    else:
                        self.assertLessEqual(b[first][1], b[then][0], f"{first} left of {then}")

                # Nothing listens on a port held here: the refusal is the backend's template
                # in this language, with the system's reason filled in.
                held = refusing_port()
                self.addCleanup(held.close)
                self.set_field(window, texts["host"], "127.0.0.1")
                self.set_field(window, texts["port"], held.getsockname()[1])
                self.press(window, texts["connect"], ".inspector")
                refusal = texts["backend.16"].replace("{0}", REFUSED)
                try:
                    desktop.wait_until(
                        lambda: any(refusal in shown for shown in self.shown_texts(window)),
                        desktop.WAIT,
                        f"the refusal {refusal!r}")
                except TimeoutError:
                    raise AssertionError(f"{refusal!r} not among {self.shown_texts(window)}")
                window.screenshot(f"rtl-{code}.png")


if __name__ == "__main__":
    unittest.main()
