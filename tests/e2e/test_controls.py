"""Controls as the engine draws them: the fields a connected session locks read as locked and stay
readable, and the composer's error line stays inside its card."""

import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

import desktop
import page
from test_selects import CHOOSE_LANGUAGE

# The inspector's text and number inputs and its selects as drawn: whether each is disabled, its
# text colour, background, border and appearance, and the contrast of its text with what lies
# behind it, every colour laid over the ones beneath it as the engine paints them.
LOOKS = """
const rgba = (text) => {
  const parts = (text.match(/rgba?\\(([^)]*)\\)/)?.[1] ?? '0 0 0 0').split(/[\\s,\\/]+/).filter(Boolean).map(Number);
  return [parts[0], parts[1], parts[2], parts.length > 3 ? parts[3] : 1];
};
const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
const beneath = (e) => {
  const layers = [];
  for (let a = e; a; a = a.parentElement) layers.unshift(rgba(getComputedStyle(a).backgroundColor));
  return layers.reduce((under, layer) => over(layer, under), [255, 255, 255, 1]);
};
const luminance = (c) => {
  const [r, g, b] = c.slice(0, 3).map((v) => {
    const s = v / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};
const contrast = (a, b) => {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
};
const name = (e) => e.getAttribute('aria-label') ||
  e.closest('.field')?.querySelector(':scope > label, :scope > span')?.textContent;
return [...document.querySelectorAll(
    '.inspector input:is([type=text], [type=number], [type=password], :not([type])), .inspector select')]
  .filter((e) => e.getClientRects().length > 0)
  .map((e) => {
    const s = getComputedStyle(e);
    let opacity = 1;
    for (let a = e; a; a = a.parentElement) opacity *= Number(getComputedStyle(a).opacity);
    const around = beneath(e.parentElement);
    const background = over([...beneath(e).slice(0, 3), opacity], around);
    const ink = rgba(s.webkitTextFillColor || s.color);
    const text = over([...over(ink, beneath(e)).slice(0, 3), opacity], around);
    return { name: name(e), disabled: e.disabled, contrast: contrast(text, background),
             look: [s.color, s.backgroundColor, s.borderTopColor, s.appearance, s.opacity] };
  });
"""

# Where the error line's text lies beside the composer: its lines' boxes, the row above it within
# its padding, and the card's border box.
ERROR_LINE = """
const card = document.querySelector('.composer');
const line = card.querySelector('.error-text');
const row = card.querySelector('.composer-row');
const range = document.createRange();
range.selectNodeContents(line);
const box = (r) => ({ left: r.left, top: r.top, right: r.right, bottom: r.bottom });
const c = getComputedStyle(card), w = getComputedStyle(row), rr = row.getBoundingClientRect();
const cr = card.getBoundingClientRect();
return {
  text: line.textContent,
  lines: [...range.getClientRects()].map(box),
  row: { left: rr.left + parseFloat(w.paddingLeft), right: rr.right - parseFloat(w.paddingRight),
         bottom: rr.bottom },
  card: { left: cr.left + parseFloat(c.borderLeftWidth), right: cr.right - parseFloat(c.borderRightWidth),
          bottom: cr.bottom - parseFloat(c.borderBottomWidth) },
};
"""


class ControlsTest(page.WindowTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.page.speak_english()

    def setUp(self):
        self.addCleanup(self.page.close_tabs)

    def start_broker(self):
        p = self.page
        port = desktop.free_port()
        self.addCleanup(self.desk.call,
                        "window.__TARNWICK__.invoke('mqtt_broker_stop').then(done, done)")
        p.set_field("Listen port", str(port))
        p.click(self.driver.find_element(By.CSS_SELECTOR, ".inspector > .card button.primary"))
        # A start points the idle tab at the broker.
        p.wait(lambda: p.field("Port").get_attribute("value") == str(port), "the broker to run")

    def start_server(self):
        self.page.set_field("Port", str(desktop.free_port()))

    def test_locked_fields_read_as_locked_and_stay_readable(self):
        p = self.page
        cases = [
            ("MQTT", self.start_broker,
             {"Protocol", "Host", "Port", "Client ID", "Username", "Password", "Listen port"}),
            ("TCP server", self.start_server,
             {"Protocol", "Listen address", "Choose Listen address", "Port"}),
        ]
        for kind, start, locked in cases:
            with self.subTest(kind=kind):
                p.open_tab(kind)
                editable = {c["name"]: c for c in p.js(LOOKS)}
                self.assertFalse([c for c in editable.values() if c["disabled"]])
                start()
                p.connect()
                shown = p.js(LOOKS)
                self.assertEqual({c["name"] for c in shown if c["disabled"]}, locked)
                for control in shown:
                    if not control["disabled"]:
                        continue
                    name = control["name"]
                    self.assertGreaterEqual(control["contrast"], 4.5, f"{name}: {control}")
                    before = editable[name]["look"]
                    # Text and background both tell the locked field from an editable one.
                    self.assertNotEqual(control["look"][0], before[0], f"{name}: the same text colour")
                    self.assertNotEqual(control["look"][1], before[1], f"{name}: the same background")
                p.screenshot(f"controls-locked-{kind.replace(' ', '-').lower()}.png")
                p.press("Disconnect", ".inspector")
                p.wait(lambda: p.state_is("disconnected"), "the session to close")
                p.close_tabs()

    def test_the_composer_error_line_stays_inside_its_card(self):
        p = self.page
        self.addCleanup(self.page.resize, 1280, 820)
        self.addCleanup(self.desk.call, CHOOSE_LANGUAGE, "en", "en")
        p.open_tab("TCP server")
        self.start_server()
        p.connect()
        # Not hexadecimal: the backend refuses the send, and the composer says why.
        area = self.driver.find_element(By.CSS_SELECTOR, ".composer textarea")
        p.type_into(area, "x" * 300)
        area.send_keys(Keys.ENTER)
        p.wait(lambda: p.text(".composer .error-text"), "the error line")
        for code in ("en", "ar"):
            self.assertIsNone(self.desk.call(CHOOSE_LANGUAGE, code, code))
            for width, height in ((960, 640), (1280, 820)):
                with self.subTest(language=code, size=(width, height)):
                    self.page.resize(width, height)
                    p.next_frame()
                    found = p.js(ERROR_LINE)
                    self.assertTrue(found["lines"], found)
                    for line in found["lines"]:
                        # Aligned within the padding the row above it keeps, below that row and
                        # above the card's bottom border.
                        self.assertGreaterEqual(line["left"], found["row"]["left"] - 0.5, found)
                        self.assertLessEqual(line["right"], found["row"]["right"] + 0.5, found)
                        self.assertGreaterEqual(line["top"], found["row"]["bottom"] - 0.5, found)
                        self.assertLessEqual(line["bottom"], found["card"]["bottom"] + 0.5, found)
                    p.screenshot(f"controls-composer-error-{code}-{width}.png")


if __name__ == "__main__":
    unittest.main()
