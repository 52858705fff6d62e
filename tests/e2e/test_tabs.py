"""Session tabs in the real window: the "+" menu, selecting and closing, and the tab bar's layout."""

import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.action_builder import ActionBuilder
from selenium.webdriver.common.actions.wheel_input import ScrollOrigin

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

    def test_the_wheel_moves_the_strip_and_a_cut_tab_comes_into_view_before_it_closes(self):
        geometry = """
            const list = document.querySelector('.tabs');
            const box = (e) => { const r = e.getBoundingClientRect();
                                 return {left: r.left, right: r.right, top: r.top, bottom: r.bottom}; };
            return {list: box(list), scrollLeft: list.scrollLeft,
                    tabs: [...list.querySelectorAll('.tab')].map((t) => ({
                      tab: box(t), close: box(t.querySelector('.tab-close')),
                      title: t.querySelector('.tab-title').textContent}))};"""
        # Moves the strip so that its edge falls just before the index'th tab's ×: the × in view,
        # the rest of its tab cut.
        cut_at = """
            const list = document.querySelector('.tabs');
            const close = list.querySelectorAll('.tab .tab-close')[arguments[0]].getBoundingClientRect();
            const edge = list.getBoundingClientRect();
            list.scrollLeft += document.dir === 'rtl' ? close.right + 3 - edge.right
                                                       : close.left - 3 - edge.left;"""
        self.addCleanup(self.page.resize, 1280, 820)
        for code, size in (("en", (960, 640)), ("ar", (960, 640)), ("en", (1280, 800)),
                           ("ar", (1280, 800))):
            with self.subTest(language=code, size=size):
                self.page.speak(code)
                self.page.resize(*size)
                for _ in range(13):
                    self.open_kind(0)
                desktop.wait_until(lambda: len(self.tabs()) == 13, desktop.WAIT, "13 tabs")
                # The newest tab is selected and in view, at the strip's end.
                end = self.driver.execute_script(geometry)["scrollLeft"]
                self.assertNotEqual(end, 0)
                self.driver.execute_script("document.querySelector('.tabs').scrollLeft = 0")
                strip = self.driver.find_element("css selector", ".tabs")
                # A real turn of the wheel, down, over the strip: along it towards its end.
                ActionChains(self.driver).scroll_from_origin(
                    ScrollOrigin.from_element(strip), 0, 120).perform()
                moved = desktop.wait_until(
                    lambda: self.driver.execute_script(geometry)["scrollLeft"] or None,
                    desktop.WAIT, "the strip to move")
                self.assertGreater(abs(moved), 0)
                self.assertEqual(moved > 0, end > 0, "towards the end")
                ActionChains(self.driver).scroll_from_origin(
                    ScrollOrigin.from_element(strip), 0, -120).perform()
                desktop.wait_until(
                    lambda: self.driver.execute_script(geometry)["scrollLeft"] == 0,
                    desktop.WAIT, "the strip back at its start")

                self.driver.execute_script(cut_at, 4)
                g = self.driver.execute_script(geometry)
                target = g["tabs"][4]
                self.assertTrue(target["tab"]["left"] < g["list"]["left"] - 1
                                or target["tab"]["right"] > g["list"]["right"] + 1, "the tab cut")
                close = target["close"]
                x, y = (close["left"] + close["right"]) / 2, (close["top"] + close["bottom"]) / 2
                hit = self.driver.execute_script(
                    "return document.elementFromPoint(arguments[0], arguments[1])"
                    "?.classList.contains('tab-close')", x, y)
                self.assertTrue(hit, "the × in view")
                # A real pointer click on that ×: the tab comes into view, nothing closes.
                pointer = ActionBuilder(self.driver)
                pointer.pointer_action.move_to_location(int(x), int(y))
                pointer.pointer_action.click()
                pointer.perform()
                g = self.driver.execute_script(geometry)
                self.assertEqual(len(g["tabs"]), 13)
                shown = g["tabs"][4]["tab"]
                self.assertGreaterEqual(shown["left"], g["list"]["left"] - 0.5)
                self.assertLessEqual(shown["right"], g["list"]["right"] + 0.5)
                # Now in view, its × closes it.
                close = g["tabs"][4]["close"]
                pointer = ActionBuilder(self.driver)
                pointer.pointer_action.move_to_location(int((close["left"] + close["right"]) / 2),
                                                        int((close["top"] + close["bottom"]) / 2))
                pointer.pointer_action.click()
                pointer.perform()
                desktop.wait_until(lambda: len(self.tabs()) == 12, desktop.WAIT, "the tab closed")
                self.desk.screenshot(f"tabs-wheel-{code}-{size[0]}.png")
                self.page.close_tabs()

    def test_a_tab_shown_again_is_as_it_was_left(self):
        # What was typed and where the inspector was scrolled to, tab by tab; a new tab opens at
        # the top of its inspector.
        set_value = """
            const [e, value] = arguments;
            const proto = e instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype
                        : e instanceof HTMLSelectElement ? HTMLSelectElement.prototype
                        : HTMLInputElement.prototype;
            Object.getOwnPropertyDescriptor(proto, 'value').set.call(e, value);
            e.dispatchEvent(new Event(e instanceof HTMLSelectElement ? 'change' : 'input', {bubbles: true}));"""
        state = """
            const q = (s) => document.querySelector(s);
            const mqtt = q('.mqtt');
            return {
              inspector: q('.inspector').scrollTop,
              composer: q('.composer textarea')?.value ?? null,
              encoding: [...document.querySelectorAll('.inspector .segment')].at(-1)
                          ?.querySelector('[aria-pressed=true]')?.textContent ?? null,
              mqtt: mqtt && { topic: mqtt.querySelector('.field.grow input').value,
                              qos: mqtt.querySelectorAll('select')[0].value,
                              mode: mqtt.querySelectorAll('select')[1].value,
                              retain: mqtt.querySelector('.check input').checked,
                              payload: mqtt.querySelector('textarea').value } };"""
        self.addCleanup(self.page.resize, 1280, 820)
        for code in ("en", "ar"):
            with self.subTest(language=code):
                self.page.speak(code)
                self.page.resize(960, 640)
                self.open_kind(0)  # TCP client
                composer = desktop.wait_until(
                    lambda: self.driver.find_elements("css selector", ".composer textarea"),
                    desktop.WAIT, "the composer")[0]
                # ASCII, then the draft.
                self.page.click([b for b in self.driver.find_elements(
                    "css selector", ".inspector .segment button") if b.text == "ASCII"][-1])
                composer.send_keys("draft 123")
                self.driver.execute_script(
                    "const i = document.querySelector('.inspector'); i.scrollTop = i.scrollHeight")
                tcp = desktop.wait_until(
                    lambda: (lambda s: s if s["inspector"] > 50 else None)(
                        self.driver.execute_script(state)), desktop.WAIT, "the inspector scrolled")
                self.assertEqual((tcp["composer"], tcp["encoding"]), ("draft 123", "ASCII"))

                self.open_kind(4)  # MQTT
                mqtt = desktop.wait_until(lambda: self.driver.find_elements("css selector", ".mqtt"),
                                          desktop.WAIT, "the MQTT panel")[0]
                self.assertEqual(self.driver.execute_script(state)["inspector"], 0)
                self.driver.execute_script(set_value, mqtt.find_element("css selector", ".field.grow input"),
                                           "sensors/temp")
                self.driver.execute_script(set_value, mqtt.find_elements("css selector", "select")[0], "1")
                self.page.click(mqtt.find_element("css selector", ".check input"))
                self.driver.execute_script(set_value, mqtt.find_element("css selector", "textarea"),
                                           '{"t": 21.5}')
                left = {"topic": "sensors/temp", "qos": "1", "mode": "ascii", "retain": True,
                        "payload": '{"t": 21.5}'}
                self.assertEqual(self.driver.execute_script(state)["mqtt"], left)

                self.open_kind(3)  # serial: a new tab, at the top, with an empty composer
                desktop.wait_until(lambda: self.driver.find_elements("css selector", ".composer textarea"),
                                   desktop.WAIT, "the serial tab's composer")
                serial = self.driver.execute_script(state)
                self.assertEqual((serial["inspector"], serial["composer"]), (0, ""))
                self.page.click([b for b in self.driver.find_elements(
                    "css selector", ".inspector .segment button") if b.text == "HEX"][-1])

                tabs = self.driver.find_elements("css selector", ".tab-main")
                self.page.click(tabs[0])
                back = desktop.wait_until(
                    lambda: (lambda s: s if s["composer"] == "draft 123" else None)(
                        self.driver.execute_script(state)), desktop.WAIT, "the TCP tab again")
                self.assertEqual((back["composer"], back["encoding"]), ("draft 123", "ASCII"))
                self.assertAlmostEqual(back["inspector"], tcp["inspector"], delta=1)
                self.desk.screenshot(f"tabs-kept-{code}.png")
                self.page.click(tabs[1])
                again = desktop.wait_until(
                    lambda: (lambda s: s if s["mqtt"] else None)(self.driver.execute_script(state)),
                    desktop.WAIT, "the MQTT tab again")
                self.assertEqual(again["mqtt"], left)
                self.assertEqual(again["inspector"], 0)
                self.page.close_tabs()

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
