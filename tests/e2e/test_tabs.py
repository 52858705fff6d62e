"""Session tabs in the real window: the "+" menu, selecting and closing, and the tab bar's layout."""

import unittest

import desktop
import page

KINDS = ["tcp_client", "tcp_server", "udp", "serial", "mqtt", "modbus_tcp", "modbus_rtu"]
LABELS = ["TCP-C :9000", "TCP-S :9000", "UDP :9000", None, "MQTT 127.0.0.1", "MB-TCP :502",
          "Modbus RTU"]


class TabsTest(page.WindowTest):
    def tearDown(self):
        # Every test starts from a page without tabs.
        self.driver.execute_script(
            "document.querySelectorAll('.tab-close').forEach(b => b.click())")
        desktop.wait_until(lambda: not self.tabs(), desktop.WAIT, "no tab left")

    def tabs(self):
        return self.driver.execute_script("""
            return [...document.querySelectorAll('.tab')].map(t => ({
              title: t.querySelector('.tab-title').textContent,
              selected: t.querySelector('.tab-main').getAttribute('aria-selected'),
              active: t.classList.contains('active'),
            }));""")

    def open_kind(self, index):
        self.driver.find_element("css selector", ".tab-add").click()
        items = desktop.wait_until(
            lambda: self.driver.find_elements("css selector", ".kind-menu [role=menuitem]"),
            desktop.WAIT,
            "the kind menu")
        self.assertEqual(len(items), 7)
        items[index].click()

    def test_open_every_kind_from_the_menu_and_close_them(self):
        self.assertEqual(self.tabs(), [])
        for index in range(len(KINDS)):
            self.open_kind(index)
            desktop.wait_until(lambda: len(self.tabs()) == index + 1,
                               desktop.WAIT, f"tab {index + 1}")
            # The menu closes on a choice and the new tab is the active one.
            self.assertEqual(
                self.driver.find_elements("css selector", ".kind-menu"), [])
            tabs = self.tabs()
            self.assertEqual([t["selected"] for t in tabs],
                             ["false"] * index + ["true"])
            self.assertTrue(tabs[-1]["active"])
        titles = [t["title"] for t in self.tabs()]
        for title, expected in zip(titles, LABELS):
            if expected is not None:
                self.assertEqual(title, expected)
        self.desk.screenshot("tabs-every-kind.png")

        # Selecting a tab makes it the only active one; the stage leaves the logo.
        self.driver.find_elements("css selector", ".tab-main")[2].click()
        desktop.wait_until(lambda: self.tabs()[2]["selected"] == "true",
                           desktop.WAIT, "the third tab")
        self.assertEqual(sum(t["active"] for t in self.tabs()), 1)
        self.assertEqual(self.driver.find_elements("css selector", ".empty-logo"), [])

        # Closing the active middle tab selects the one right of it.
        self.driver.find_elements("css selector", ".tab-close")[2].click()
        desktop.wait_until(lambda: len(self.tabs()) == 6, desktop.WAIT, "six tabs")
        self.assertEqual(self.tabs()[2], {"title": titles[3], "selected": "true", "active": True})

        while self.tabs():
            count = len(self.tabs())
            self.driver.find_elements("css selector", ".tab-close")[0].click()
            desktop.wait_until(lambda: len(self.tabs()) == count - 1,
                               desktop.WAIT, f"{count - 1} tabs")
        self.assertTrue(desktop.wait_until(
            lambda: self.driver.find_elements("css selector", ".empty-logo"),
            desktop.WAIT, "the logo"))

    def test_many_tabs_scroll_sideways_and_never_wrap_the_bar(self):
        bar = "document.querySelector('.toolbar').getBoundingClientRect().height"
        height = self.driver.execute_script(f"return {bar}")
        for _ in range(16):
            self.open_kind(0)
        desktop.wait_until(lambda: len(self.tabs()) == 16, desktop.WAIT, "sixteen tabs")
        layout = self.driver.execute_script(f"""
            const tabs = document.querySelector('.tabs');
            const actions = document.querySelector('.toolbar-actions').getBoundingClientRect();
            const tab = document.querySelector('.tab').getBoundingClientRect();
            return {{ height: {bar}, scrolls: tabs.scrollWidth > tabs.clientWidth,
                     actionsEnd: actions.right, width: window.innerWidth,
                     tabWidth: tab.width, pageWidth: document.documentElement.scrollWidth }};""")
        self.desk.screenshot("tabs-many.png")
        self.assertEqual(layout["height"], height)
        self.assertTrue(layout["scrolls"], layout)
        self.assertLessEqual(layout["tabWidth"], 220)
        self.assertLessEqual(layout["actionsEnd"], layout["width"])
        self.assertEqual(layout["pageWidth"], layout["width"])

    def test_a_press_outside_closes_the_menu_and_still_selects(self):
        self.open_kind(1)
        self.open_kind(2)
        desktop.wait_until(lambda: len(self.tabs()) == 2, desktop.WAIT, "two tabs")
        self.driver.find_element("css selector", ".tab-add").click()
        desktop.wait_until(lambda: self.driver.find_elements("css selector", ".kind-menu"),
                           desktop.WAIT,
                           "the kind menu")
        self.driver.find_elements("css selector", ".tab-main")[0].click()
        desktop.wait_until(lambda: not self.driver.find_elements("css selector", ".kind-menu"),
                           desktop.WAIT,
                           "the menu to close")
        self.assertEqual([t["selected"] for t in self.tabs()], ["true", "false"])


if __name__ == "__main__":
    unittest.main()
