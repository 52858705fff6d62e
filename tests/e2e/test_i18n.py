"""The page's language follows the desktop, the settings dialog changes it, and it is kept; in
English no text of the backend's shows a Chinese character."""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

import desktop
import page
from test_modbus import FIND_CONTROL, ModbusServer
from test_session_view import read_exactly

CATALOGS = os.path.join(os.path.dirname(__file__), "..", "..", "ui", "src", "i18n", "catalogs")


def texts_of(code):
    """The texts the page shows in a language: its own catalog's, English where it has none."""

    def read(name):
        path = os.path.join(CATALOGS, f"{name}.json")
        if not os.path.exists(path):
            return {}
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    english, own = read("en"), read(code)
    return {key: own.get(key) or text for key, text in english.items()}


def launcher(folder, variables):
    """A wrapper that starts the program with a desktop locale of its own, as a session would."""
    path = os.path.join(folder, "launch.sh")
    lines = ["#!/bin/sh", "unset LC_ALL LC_MESSAGES LANG LANGUAGE"]
    lines += [f"export {name}='{value}'" for name, value in variables.items()]
    lines.append(f'exec "{desktop.BINARY}" "$@"')
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.chmod(path, 0o755)
    return path


class Window:
    """The program started under a desktop locale, with a few looks at its page."""

    def __init__(self, root, variables):
        self.desk = desktop.Desktop(launch=launcher(root, variables), root=root)
        self.driver = self.desk.driver

    def stop(self):
        self.desk.stop()

    def screenshot(self, name):
        # The window is captured as last painted: let the page draw its newest state first.
        self.desk.call("requestAnimationFrame(() => requestAnimationFrame(() => done(true)))")
        self.desk.screenshot(name)

    def script(self, text, *args):
        return self.driver.execute_script(text, *args)

    def html(self):
        return self.script(
            "const e = document.documentElement; return [e.lang, e.dir, document.title]")

    def wait_html(self, lang, dir):
        desktop.wait_until(lambda: self.html()[:2] == [lang, dir],
                           desktop.WAIT, f"<html lang={lang} dir={dir}>")

    def toolbar_texts(self):
        return self.script(
            "return [...document.querySelectorAll('.toolbar-actions .toolbar-link')]"
            ".map((b) => b.textContent)"
            ".concat([document.querySelector('.tab-add').getAttribute('aria-label')])")

    def native_title(self):
        out = self.desk.x11("xprop", "-id", self.desk.top_window(), "_NET_WM_NAME")
        return out.split("=", 1)[1].strip().strip('"') if "=" in out else ""

    def wait_native_title(self, title):
        desktop.wait_until(lambda: self.native_title() == title,
                           desktop.WAIT, f"window title {title!r}")

    def open_settings(self, texts):
        for button in self.driver.find_elements(By.CSS_SELECTOR, ".toolbar-actions .toolbar-link"):
            if button.text == texts["settings"]:
                button.click()
                break
        else:
            raise AssertionError(f"no settings button among {self.toolbar_texts()}")
        return desktop.wait_until(
            lambda: self.driver.find_elements(By.CSS_SELECTOR, ".modal #app-language"),
            desktop.WAIT,
            "the settings dialog")[0]

    def heading(self):
        return self.script("return document.querySelector('.modal h2')?.textContent ?? null")

    def set_colour(self, label, colour):
        # The engine's colour chooser is a native dialog; the page only hears the input event.
        self.script(
            "const input = document.querySelector(`.modal input[type=color][aria-label='${arguments[0]}']`);"
            "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, arguments[1]);"
            "input.dispatchEvent(new Event('input', { bubbles: true }));",
            label, colour)

    def open_tab(self, kind=0):
        """Opens a tab of the kind at that place of the "+" menu and waits for its stage."""
        count = len(self.driver.find_elements(By.CSS_SELECTOR, ".tab"))
        self.driver.find_element(By.CSS_SELECTOR, ".tab-add").click()
        desktop.wait_until(
            lambda: self.driver.find_elements(By.CSS_SELECTOR, ".kind-menu [role=menuitem]"),
            desktop.WAIT,
            "the kind menu")[kind].click()
        desktop.wait_until(
            lambda: len(self.driver.find_elements(By.CSS_SELECTOR, ".tab")) == count + 1
            and self.driver.find_elements(By.CSS_SELECTOR, ".stage.has-history .inspector-form"),
            desktop.WAIT, "a new session's stage")

    def right_pane_closed(self):
        return self.script(
            "return document.querySelector('.stage').classList.contains('right-closed')")

    def colours(self):
        return self.script(
            "const s = document.documentElement.style;"
            "return [s.getPropertyValue('--rx'), s.getPropertyValue('--tx')]")


# Each number input of the stage: its value, and the text the engine shows for it (what a user
# who selects it sees selected).
SHOWN_NUMBERS = """
const shown = [];
for (const input of document.querySelectorAll('.stage input[type=number]')) {
  if (input.getClientRects().length === 0) continue;
  input.focus();
  input.select();
  shown.push([input.value, String(getSelection())]);
  input.blur();
}
return shown;
"""


class LanguageTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tarnwick-e2e-i18n-")
        self.window = None

    def tearDown(self):
        if self.window is not None:
            self.window.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, variables, fresh=False):
        """Starts the program again, on the same user folders unless fresh."""
        if self.window is not None:
            self.window.stop()
            self.window = None
        if fresh:
            shutil.rmtree(self.root, ignore_errors=True)
            os.makedirs(self.root)
        self.window = Window(self.root, variables)
        return self.window

    def test_the_page_starts_in_the_desktop_language(self):
        # desktop locale, the language chosen, its document language and direction
        starts = [
            ({"LANG": "ar_EG.UTF-8"}, "ar", "ar", "rtl"),
            ({"LANG": "zh_CN.UTF-8"}, "zh", "zh-CN", "ltr"),
            ({"LANG": "C.UTF-8", "LANGUAGE": "zh_TW:en"}, "zh-TW", "zh-TW", "ltr"),
            ({"LC_ALL": "C.UTF-8", "LANG": "ar_EG.UTF-8"}, "en", "en", "ltr"),
        ]
        for variables, code, lang, direction in starts:
            with self.subTest(variables=variables):
                window = self.start(variables, fresh=True)
                window.wait_html(lang, direction)
                texts = texts_of(code)
                self.assertEqual(window.toolbar_texts(),
                                 [texts["profiles"], texts["settings"], texts["newSession"]])
                self.assertEqual(window.html()[2], texts["appTitle"])
                window.wait_native_title(texts["appTitle"])
                window.screenshot(f"i18n-start-{code}.png")

    def test_a_chosen_language_colours_and_panes_take_effect_at_once_and_survive_a_restart(self):
        arabic = {"LANG": "ar_EG.UTF-8"}
        window = self.start(arabic)
        window.wait_html("ar", "rtl")
        select = window.open_settings(texts_of("ar"))
        self.assertEqual(select.get_attribute("dir"), "ltr")
        self.assertEqual(Select(select).first_selected_option.get_attribute("value"), "system")

        Select(select).select_by_value("zh")
        window.wait_html("zh-CN", "ltr")
        zh = texts_of("zh")
        desktop.wait_until(lambda: window.heading() == zh["settingsTitle"],
                           desktop.WAIT, "a Chinese dialog")
        self.assertEqual(window.toolbar_texts(), [zh["profiles"], zh["settings"], zh["newSession"]])

        # Each change of language sets the native title again.
        window.script("window.__TARNWICK__.setTitle('elsewhere')")
        window.wait_native_title("elsewhere")
        Select(select).select_by_value("en")
        window.wait_html("en", "ltr")
        en = texts_of("en")
        desktop.wait_until(lambda: window.heading() == en["settingsTitle"],
                           desktop.WAIT, "an English dialog")
        self.assertEqual(window.toolbar_texts(), [en["profiles"], en["settings"], en["newSession"]])
        window.wait_native_title(en["appTitle"])

        window.set_colour(en["rxColor"], "#112233")
        window.set_colour(en["txColor"], "#a0b0c0")
        desktop.wait_until(lambda: window.colours() == ["#112233", "#a0b0c0"],
                           desktop.WAIT, "new colours")
        window.screenshot("i18n-settings-english.png")
        window.driver.find_element(By.CSS_SELECTOR, ".modal-actions .primary").click()
        desktop.wait_until(lambda: window.heading() is None, desktop.WAIT, "the dialog to close")
        window.open_tab()
        self.assertFalse(window.right_pane_closed())
        window.driver.find_element(
            By.CSS_SELECTOR, f".pane-toggle[aria-label='{en['collapseRight']}']").click()
        desktop.wait_until(window.right_pane_closed, desktop.WAIT, "the right pane to close")

        # The desktop is still Arabic, but the choice stands after a restart.
        window = self.start(arabic)
        window.wait_html("en", "ltr")
        self.assertEqual(window.colours(), ["#112233", "#a0b0c0"])
        self.assertEqual(window.toolbar_texts(), [en["profiles"], en["settings"], en["newSession"]])
        window.wait_native_title(en["appTitle"])
        window.open_tab()
        self.assertTrue(window.right_pane_closed())
        select = window.open_settings(en)
        self.assertEqual(Select(select).first_selected_option.get_attribute("value"), "en")

        # Following the system again brings the desktop's language back.
        Select(select).select_by_value("system")
        window.wait_html("ar", "rtl")
        desktop.wait_until(lambda: window.heading() == texts_of("ar")["settingsTitle"],
                           desktop.WAIT,
                           "the dialog in the desktop's language")
        window.driver.find_element(By.CSS_SELECTOR, ".modal-actions button:not(.primary)").click()
        desktop.wait_until(lambda: window.colours() == ["#5b4fcf", "#1d66d6"],
                           desktop.WAIT, "the default colours")
        window.screenshot("i18n-follow-system-again.png")

    def test_number_inputs_show_latin_digits_in_every_desktop_language(self):
        # Desktop languages whose own digits are not Latin, with the document language and
        # direction of the page.
        for locale, lang, direction in [("ar_EG.UTF-8", "ar", "rtl"), ("fa_IR.UTF-8", "fa", "rtl"),
                                        ("bn_BD.UTF-8", "bn", "ltr")]:
            with self.subTest(locale=locale):
                window = self.start({"LANG": locale}, fresh=True)
                window.wait_html(lang, direction)
                # TCP client (with the send card), serial, MQTT (with the broker card) and
                # Modbus RTU (with the poll editor): every kind of number field.
                for kind in (0, 3, 4, 6):
                    window.open_tab(kind)
                    shown = window.script(SHOWN_NUMBERS)
                    self.assertGreater(len(shown), 1)
                    for value, text in shown:
                        self.assertRegex(value, r"^[0-9]+$")
                        self.assertEqual(text, value, f"kind {kind}: {shown}")
                window.screenshot(f"i18n-digits-{lang}.png")


# Every text the window shows that holds a Han character, with the class of the element that
# holds it. The history pane is left out: it keeps what sessions received as data, and a Modbus
# write's confirmation arrives there as the backend wrote it, to be sent again as it is.
SHOWN_HAN = """
const han = /\\p{Script=Han}/u;
const shown = [];
const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let node = walk.nextNode(); node; node = walk.nextNode()) {
  const holder = node.parentElement;
  if (!han.test(node.data) || holder.closest('.history') || !han.test(holder.innerText ?? '')) continue;
  shown.push(`${holder.closest('[class]')?.className ?? holder.tagName}: ${node.data}`);
}
return shown;
"""


def english(key, *values):
    text = texts_of("en")[key]
    for i, value in enumerate(values):
        text = text.replace(f"{{{i}}}", str(value))
    return text


class BackendTextsTest(page.WindowTest):
    """The backend writes its texts in Chinese; the English window shows each in English."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.page.speak_english()

    def setUp(self):
        self.addCleanup(self.page.close_tabs)

    def assert_no_han(self, where):
        self.assertEqual(self.page.js(SHOWN_HAN), [], f"Chinese shown {where}")

    def status(self):
        return self.page.text(".log-head .status")

    def wait_status(self, text):
        self.page.wait(lambda: self.status() == text, f"the state {text!r}")

    def send(self, text):
        area = self.driver.find_element(By.CSS_SELECTOR, ".composer textarea")
        self.page.type_into(area, text)
        area.send_keys(Keys.ENTER)

    def test_mqtt_headings_subscriptions_and_states(self):
        p = self.page
        port = desktop.free_port()
        p.open_tab("MQTT")
        self.addCleanup(self.desk.call,
                        "window.__TARNWICK__.invoke('mqtt_broker_stop').then(done, done)")
        p.set_field("Listen port", str(port))
        p.click(p.driver.find_element(By.CSS_SELECTOR, ".inspector > .card button.primary"))
        p.wait(lambda: p.field("Port").get_attribute("value") == str(port), "the broker to run")
        p.connect()
        self.wait_status(f"Connected · {english('backend.18', f'127.0.0.1:{port}')}")
        p.set_field("Topic", "a/#", ".mqtt")
        p.choose("QoS", "1", ".mqtt")
        p.press("Subscribe", ".mqtt")
        p.wait_row(lambda r: r["body"] == english("backend.92", "a/#", 1), "the subscription")
        p.wait_row(lambda r: r["body"] == english("backend.88"), "its acknowledgement")

        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-t", "a/dev",
                        "-m", '{"v": 1}'], check=True, timeout=20)
        rx = p.wait_row(lambda r: r["dir"] == "rx" and r["peer"] == "a/dev", "the message")
        self.assertEqual(rx["heading"], english("backend.118", "a/dev", 0))
        self.assertEqual(rx["heading"], "Topic a/dev QoS 0")
        self.assert_no_han("for MQTT")
        p.screenshot("i18n-backend-mqtt.png")

    def test_tcp_server_send_to_all_and_its_refusal(self):
        p = self.page
        port = desktop.free_port()
        p.open_tab("TCP server")
        p.set_field("Port", str(port))
        p.connect()
        self.wait_status(f"Connected · {english('backend.26', f'127.0.0.1:{port}')}")

        p.press("ASCII", ".inspector .segment[aria-label=Encoding]")
        # No client yet: the backend refuses the send in its own words.
        self.send("nobody")
        p.wait_row(lambda r: r["dir"] == "error" and r["body"] == english("backend.31"),
                   "the refusal")

        client = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.addCleanup(client.close)
        peer = f"127.0.0.1:{client.getsockname()[1]}"
        p.wait_row(lambda r: r["body"] == english("backend.29", peer), "the client")
        target = self.driver.find_element(By.CSS_SELECTOR, ".composer-head select")
        p.wait(lambda: len(target.find_elements(By.TAG_NAME, "option")) == 2, "the client listed")
        Select(target).select_by_value("all")
        self.send("to-all")
        self.assertEqual(read_exactly(client, 6), b"to-all")
        tx = p.wait_row(lambda r: r["dir"] == "tx", "the send to all")
        self.assertEqual(tx["peer"], "All clients")
        self.assert_no_han("for the TCP server")
        p.screenshot("i18n-backend-tcp-server.png")

    def test_modbus_reads_writes_and_a_slave_exception(self):
        p = self.page
        server = ModbusServer("tcp", 0)
        self.addCleanup(server.stop)
        p.open_tab("Modbus TCP", ".poll")

        def control(label, scope):
            return p.wait(lambda: p.js(FIND_CONTROL, scope, label), f"the field {label!r}")

        p.type_into(control("Port", ".inspector"), str(server.port))
        log = control("Log traffic", ".poll-tools")
        if not log.is_selected():
            p.click(log)
        p.connect()
        p.wait_row(lambda r: r["body"] == english("backend.101", f"127.0.0.1:{server.port}", 1),
                   "the connection")
        p.wait_row(lambda r: r["dir"] == "tx" and r["body"] == english("backend.111", 0, 10),
                   "a logged read")

        cell = self.driver.find_elements(By.CSS_SELECTOR, ".poll-value")[2]
        p.type_into(cell, "1234")
        cell.send_keys(Keys.ENTER)
        p.wait_row(lambda r: r["body"] == english("backend.117", 2, 1234), "the write")
        p.wait_row(lambda r: r["body"] == english("backend.70"), "its success")

        # The server holds 200 registers: a read past them is the slave's exception.
        p.type_into(control("Address", ".poll-tools"), "195")
        self.driver.find_element(By.CSS_SELECTOR, ".poll-status").click()
        refusal = english("backend.69", "IllegalDataAddress")
        p.wait_row(lambda r: r["dir"] == "error" and r["body"] == refusal, "the exception")
        p.wait(lambda: refusal in p.text(".poll-status"), "the exception in the panel")
        self.assert_no_han("for Modbus")
        p.screenshot("i18n-backend-modbus.png")


if __name__ == "__main__":
    unittest.main()
