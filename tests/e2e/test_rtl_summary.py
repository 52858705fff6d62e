"""In a right-to-left language a connection's summary and a chosen device path read left to right:
the local address before the arrow to the remote one, a path's slash at its start."""

import unittest

from selenium.webdriver.common.by import By

import page

# The left edges of the first characters of the summary that are the given ones, in its order.
LEFTS = """
const node = document.querySelector('.log-head .summary').firstChild;
return arguments[0].map((c) => {
  const at = node.textContent.indexOf(c);
  if (at < 0) return null;
  const range = document.createRange();
  range.setStart(node, at);
  range.setEnd(node, at + c.length);
  return range.getBoundingClientRect().left;
});
"""

ADD_OPTION = """
const [select, value] = arguments;
const option = document.createElement('option');
option.value = option.textContent = value;
select.appendChild(option);
select.value = value;
select.dispatchEvent(new Event('change', {bubbles: true}));
"""


class RightToLeftSummaryTest(page.WindowTest):
    def setUp(self):
        self.page.speak("ar")
        self.addCleanup(self.page.close_tabs)

    def lefts(self, *pieces):
        return self.page.js(LEFTS, list(pieces))

    def open_kind(self, place):
        p = self.page
        p.click(self.driver.find_element(By.CSS_SELECTOR, ".tab-add"))
        items = p.wait(lambda: self.driver.find_elements(By.CSS_SELECTOR, ".kind-menu [role=menuitem]"),
                       "the kind menu")
        p.click(items[place])
        p.wait(lambda: self.driver.find_elements(By.CSS_SELECTOR, ".inspector .inspector-form"),
               "the new tab")

    def test_udp_summary_points_from_the_local_address_to_the_remote_one(self):
        p = self.page
        self.open_kind(2)
        fields = self.driver.find_elements(By.CSS_SELECTOR, ".inspector input[type=number]")
        p.type_into(fields[0], "17011")
        p.wait(lambda: "0.0.0.0:17011" in p.text(".log-head .summary"), "the local port")
        local, arrow, remote = self.lefts("0.0.0.0:17011", "\u2192", "127.0.0.1:")
        p.screenshot("rtl-summary-udp.png")
        self.assertLess(local, arrow, p.text(".log-head .summary"))
        self.assertLess(arrow, remote, p.text(".log-head .summary"))

    def test_a_device_path_keeps_its_slash_at_its_start(self):
        p = self.page
        self.open_kind(3)
        select = self.driver.find_element(By.CSS_SELECTOR, ".inspector select.port-pick")
        p.js(ADD_OPTION, select, "/dev/ttyUSB0")
        p.wait(lambda: p.text(".log-head .summary").startswith("/dev/ttyUSB0"), "the chosen port")
        slash, name = self.lefts("/", "dev")
        p.screenshot("rtl-summary-serial.png")
        self.assertLess(slash, name, p.text(".log-head .summary"))
        # A select draws its chosen option itself: only its direction can be read.
        self.assertEqual(p.js("return getComputedStyle(arguments[0]).direction", select), "ltr")


if __name__ == "__main__":
    unittest.main()
