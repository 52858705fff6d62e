"""Names the user gives, and the topics of their subscriptions, as long runs without a space: each
shows whole in the box beside its buttons, broken onto more lines, never running under them."""

import unittest

from selenium.webdriver.common.by import By

import desktop
import page

SIZES = [(960, 640), (1280, 820)]
DRAWER = ".drawer"
PANEL = ".mqtt"
BROKER_CARD = ".inspector > .card"
# Such names are common on the bench: a device path, an MQTT topic of a gateway, a file-like name.
PROFILE = "plc_192.168.100.200:502_unit17_boiler_room_main_feed_temperature_sensors"
TOPIC = "spBv1.0/plant_a/DDATA/edge_node_17/device_boiler_main_feed/temperature_sensor_3"

# For every text cell of the rows that arguments[0] selects: the cell's text and how far its
# lines reach past the cell's box on either side (0 when they stay inside).
SPILLS = """
return [...document.querySelectorAll(arguments[0])].map((row) => {
  const cell = row.firstElementChild;
  const box = cell.getBoundingClientRect();
  const range = document.createRange();
  range.selectNodeContents(cell);
  let out = 0;
  for (const r of range.getClientRects()) {
    out = Math.max(out, box.left - r.left, r.right - box.right);
  }
  const buttons = [...row.querySelectorAll('button')].map((b) => b.getBoundingClientRect());
  const under = buttons.some((b) => [...range.getClientRects()].some((r) =>
    r.right > b.left + 0.5 && r.left < b.right - 0.5 && r.bottom > b.top + 0.5 && r.top < b.bottom - 0.5));
  return { text: cell.textContent, out: Math.max(0, Math.round(out * 10) / 10), under };
});
"""


class LongNamesTest(page.WindowTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        p = cls.page
        p.speak_english()
        port = desktop.free_port()
        p.open_tab("MQTT")
        p.set_field("Listen port", str(port))
        p.click(p.driver.find_element(By.CSS_SELECTOR, f"{BROKER_CARD} button.primary"))
        p.wait(lambda: p.text(f"{BROKER_CARD} .summary") == f"Listening on port {port}",
               "the broker to run")
        p.connect()
        p.set_field("Topic", TOPIC, PANEL)
        p.press("Subscribe", PANEL)
        p.wait(lambda: p.texts(f"{PANEL} .profile-row > span") == [f"{TOPIC} QoS 0"],
               "the subscription")
        p.press("Profiles", ".toolbar-actions")
        p.wait(lambda: p.driver.find_elements(By.CSS_SELECTOR, DRAWER), "the drawer")
        p.set_field("Name", PROFILE, DRAWER)
        p.press("Save current settings", DRAWER)
        p.wait(lambda: p.texts(f"{DRAWER} .profile-row > div > div")[:1] == [PROFILE],
               "the saved profile")
        p.press("Close", DRAWER)

    @classmethod
    def tearDownClass(cls):
        cls.desk.call("window.__TARNWICK__.invoke('mqtt_broker_stop').then(done, done)")
        super().tearDownClass()

    def spills(self, rows):
        return self.page.js(SPILLS, rows)

    def test_a_long_name_or_topic_breaks_inside_its_box(self):
        p = self.page
        for code in ["en", "ar"]:
            self.set_language(code)
            for width, height in SIZES:
                with self.subTest(language=code, size=f"{width}x{height}"):
                    p.resize(width, height)
                    subscriptions = self.spills(f"{PANEL} .profile-row")
                    self.assertEqual(len(subscriptions), 1)
                    self.assertEqual(subscriptions[0]["out"], 0, subscriptions)
                    self.assertFalse(subscriptions[0]["under"], subscriptions)

                    p.click(p.driver.find_elements(By.CSS_SELECTOR, ".toolbar-actions button")[0])
                    p.wait(lambda: p.driver.find_elements(By.CSS_SELECTOR, f"{DRAWER} .profile-row"),
                           "the drawer's list")
                    profiles = self.spills(f"{DRAWER} .profile-row")
                    p.screenshot(f"long-names-{code}-{width}.png")
                    p.click(p.driver.find_element(By.CSS_SELECTOR, f"{DRAWER} .drawer-actions button"))
                    p.wait(lambda: not p.driver.find_elements(By.CSS_SELECTOR, DRAWER),
                           "the drawer to close")
                    self.assertEqual(len(profiles), 1)
                    self.assertTrue(profiles[0]["text"].startswith(PROFILE), profiles)
                    self.assertEqual([(r["out"], r["under"]) for r in profiles], [(0, False)], profiles)

    def set_language(self, code):
        # In place, through the settings: a reload would close the tab and its subscription.
        p = self.page
        p.click(p.driver.find_elements(By.CSS_SELECTOR, ".toolbar-actions button")[-1])
        select = p.wait(lambda: p.driver.find_elements(By.ID, "app-language"), "the settings")[0]
        p.js("arguments[0].value = arguments[1];"
             "arguments[0].dispatchEvent(new Event('change', {bubbles: true}))", select, code)
        p.wait(lambda: p.js("return document.documentElement.lang") == code, f"the page in {code}")
        p.click(p.driver.find_element(By.CSS_SELECTOR, ".modal button.primary"))
        p.wait(lambda: not p.driver.find_elements(By.CSS_SELECTOR, ".modal"), "the settings to close")


if __name__ == "__main__":
    unittest.main()
