"""Modbus on the page, end to end: polling, change marks, writes, the setup file, reconnects and
an RTU tab, against libmodbus servers started here; and the value-format tables run inside the
window's own script engine."""

import json
import os
import select
import subprocess
import tempfile
import time
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.remote.file_detector import UselessFileDetector

import desktop
import page
import test_selects

SERVER = os.environ.get("TARNWICK_MODBUS_SERVER", "")
UI = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ui")


class ModbusServer:
    """The libmodbus test server: TCP on 127.0.0.1, or an RTU slave on a pty. Its mapping:
    holding register i = 7 i + 1, coil i = (i % 3 == 0), input register i = 40000 + i."""

    def __init__(self, *args):
        if not SERVER or not os.access(SERVER, os.X_OK):
            raise RuntimeError(f"TARNWICK_MODBUS_SERVER does not name the server: {SERVER!r}")
        self.process = subprocess.Popen([SERVER, *map(str, args)], stdout=subprocess.PIPE)
        try:
            ready, _, _ = select.select([self.process.stdout], [], [], 10)
            line = self.process.stdout.readline().decode().strip() if ready else ""
            kind, _, value = line.partition(" ")
            if kind == "port":
                self.port = int(value)
            elif kind == "pty":
                self.device = value
            else:
                raise RuntimeError(f"the Modbus server did not start: {line!r}")
        except BaseException:
            self.stop()
            raise

    def stop(self):
        desktop.stop_pid(self.process)
        self.process.stdout.close()


def build_format_cases():
    """The value-format tables bundled on their own, as one script that defines
    tarnwickFormatCases."""
    with tempfile.TemporaryDirectory(prefix="tarnwick-formats-") as folder:
        out = os.path.join(folder, "cases.js")
        subprocess.run(
            [os.path.join(UI, "node_modules", ".bin", "rolldown"), "src/modbus/formats.cases.ts",
             "--format", "iife", "--name", "tarnwickFormatCases", "--file", out],
            cwd=UI, check=True, capture_output=True, timeout=120)
        with open(out) as f:
            return f.read()


# The page runs as a real user sees it; these read and drive it by its classes and labels.
FIND_CONTROL = """
const [scope, text] = arguments;
const root = scope ? document.querySelector(scope) : document;
for (const label of root.querySelectorAll('label')) {
  const own = [...label.childNodes].filter((n) => n.nodeName !== 'INPUT' && n.nodeName !== 'SELECT');
  if (own.map((n) => n.textContent).join('').trim() !== text) continue;
  if (label.htmlFor) return document.getElementById(label.htmlFor);
  const inner = label.querySelector('input, select, textarea');
  if (inner) return inner;
}
return null;
"""


class ModbusTest(page.WindowTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The driver runs on this machine and reads chosen files by their path itself.
        cls.driver.file_detector = UselessFileDetector()
        # The page speaks English here, whatever the machine's languages.
        cls.page.speak_english()

    def setUp(self):
        self.servers = []

    def tearDown(self):
        try:
            self.page.close_tabs()
        finally:
            for server in self.servers:
                server.stop()

    # --- the page -------------------------------------------------------------------------

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def wait(self, what, check, timeout=desktop.WAIT):
        return desktop.wait_until(check, timeout, what)

    def server(self, *args):
        server = ModbusServer(*args)
        self.servers.append(server)
        return server

    def control(self, label, scope=None):
        element = self.wait(f"the field {label!r}", lambda: self.js(FIND_CONTROL, scope, label))
        return element

    def type_into(self, element, text, enter=False):
        self.page.type_into(element, text)
        if enter:
            element.send_keys(Keys.ENTER)

    def choose(self, select, value):
        self.page.click(select)
        select.find_element(By.CSS_SELECTOR, f"option[value='{value}']").click()

    def set_field(self, label, text, scope=".poll-tools"):
        self.type_into(self.control(label, scope), text)
        # Leaving the field shows the value that is used.
        self.driver.find_element(By.CSS_SELECTOR, ".poll-status").click()

    def disconnect(self):
        self.page.press("Disconnect", ".inspector")
        self.wait("the session to end", lambda: self.page.state_is("disconnected"))

    def values(self):
        return self.js("return [...document.querySelectorAll('.poll-value')].map((e) => e.value)")

    def cell(self, row):
        return self.driver.find_elements(By.CSS_SELECTOR, ".poll-value")[row]

    def wait_values(self, expected, what):
        self.wait(what, lambda: self.values()[:len(expected)] == expected)

    def select_device(self, index):
        self.page.click(self.driver.find_elements(By.CSS_SELECTOR, ".poll-device")[index])
        self.wait("the device to be selected", lambda: self.js(
            "return document.querySelectorAll('.poll-device')[arguments[0]]"
            ".classList.contains('active')", index))

    def status(self):
        return self.js("return document.querySelector('.poll-status').textContent")

    def tx_count(self):
        text = self.js("return document.querySelector('.poll-status span').textContent")
        return int(text.split()[-1])

    def changed_rows(self):
        return self.js("return [...document.querySelectorAll('.poll-table td.changed')]"
                       ".map((td) => td.parentElement.firstChild.textContent)")

    def modal_field(self, label):
        return self.control(label, ".modal")

    # --- the flows ------------------------------------------------------------------------

    def open_tcp_tab(self, server):
        self.page.open_tab("Modbus TCP", ".poll")
        self.type_into(self.control("Port", ".inspector"), str(server.port))

    def test_poll_two_devices_values_marks_and_writes(self):
        server = self.server("tcp", 0)
        self.open_tcp_tab(server)
        # The first device: holding registers 0..9 of slave 1, read every four seconds so that a
        # change mark stands long enough to be seen on a busy machine.
        self.set_field("Scan ms", "4000")
        self.page.connect()
        self.wait_values([str(7 * i + 1) for i in range(10)], "the first device's registers")

        # A second device for slave 2: coils 0..5.
        self.page.press("Add")
        self.choose(self.control("Function", ".poll-tools"), "1")
        self.set_field("Quantity", "6")
        self.wait_values(["1", "0", "0", "1", "0", "0"], "the second device's coils")
        lines = self.js("return [...document.querySelectorAll('.poll-device small')]"
                        ".map((e) => e.textContent)")
        self.assertEqual(lines, ["Slave 1 · 03 · 0", "Slave 2 · 01 · 0"])
        self.assertIn("Devices on this connection are scanned in turn", self.status())

        # Function 5 from a coil cell.
        self.type_into(self.cell(1), "1", enter=True)
        self.wait_values(["1", "1", "0", "1"], "the written coil")

        # Function 6 from a register cell, marked as changed at the read that shows it.
        self.select_device(0)
        self.type_into(self.cell(2), "1234", enter=True)
        self.wait("the new value and its mark",
                  lambda: self.values()[2] == "1234" and self.changed_rows() == ["2"])
        self.wait("the mark to clear at the next read", lambda: self.changed_rows() == [])

        # Function 16: a float row over registers 4 and 5.
        self.choose(self.driver.find_elements(By.CSS_SELECTOR, ".poll-format")[4], "float")
        self.wait("the float row", lambda: len(self.values()) == 9)
        self.type_into(self.cell(4), "1.5", enter=True)
        self.wait("the float written", lambda: self.values()[4] == "1.5")
        self.assertEqual(self.values()[5], "43")  # the row after it: register 6 = 43

        # Function 22 from the mask dialog: (1 AND 0x00FF) OR (0x1200 AND NOT 0x00FF).
        self.page.press("Mask write 22")
        self.type_into(self.modal_field("AND"), "0x00FF")
        self.type_into(self.modal_field("OR"), "0x1200")
        self.page.press("Write", ".modal")
        self.wait("the dialog to close", lambda: not self.js(
            "return !!document.querySelector('.modal')"))
        self.wait("the masked register", lambda: self.values()[0] == str(0x1201))

        # Function 23 from the read/write dialog: write register 9, read 7..9 after it.
        self.page.press("Read/Write 23")
        self.type_into(self.modal_field("Read address"), "7")
        self.type_into(self.modal_field("Quantity"), "3")
        self.type_into(self.modal_field("Write address"), "9")
        self.type_into(self.modal_field("Registers to write"), "77")
        self.page.press("Write", ".modal")
        self.wait("the read/write summary", lambda: self.js(
            "return document.querySelector('.modal .summary')?.textContent") == "50, 57, 77")
        self.page.press("Close", ".modal")
        self.wait("register 9 in the table", lambda: self.values()[-1] == "77")
        self.desk.screenshot("modbus-two-devices.png")

        # Disconnect: nothing more is read; reconnect: the scan resumes. The coils, read every
        # second, show it.
        self.select_device(1)
        self.disconnect()
        count = self.tx_count()
        time.sleep(2.5)  # two scan intervals of the coils without a read: nothing may count
        # but the outcome of a read under way at the disconnect, which may come a moment after.
        later = self.tx_count()
        self.assertLessEqual(later - count, 1)
        if later != count:
            count = later
            time.sleep(2.5)
            self.assertEqual(self.tx_count(), count)
        self.page.connect()
        self.wait("a read after the reconnect", lambda: self.tx_count() > count)

    def speak_in_place(self, code):
        """The language from the settings dialog: the page goes on with its tabs and history."""
        self.assertIsNone(self.desk.call(test_selects.CHOOSE_LANGUAGE, code, code))

    def test_a_write_confirmation_reads_alike_in_log_and_history_and_the_status_says_its_state_once(self):
        server = self.server("tcp", 0)
        self.open_tcp_tab(server)
        self.set_field("Scan ms", "60000")
        self.page.connect()
        self.wait_values([str(7 * i + 1) for i in range(10)], "the registers")
        self.type_into(self.cell(2), "1234", enter=True)
        self.wait("the written value", lambda: self.values()[2] == "1234")
        seen = """
          const hex = /^[0-9a-f]{2}( [0-9a-f]{2})*$/;
          return { log: [...document.querySelectorAll('.rows .frame.rx .body')].map((b) => b.textContent)
                          .filter((t) => !hex.test(t)),
                   history: [...document.querySelectorAll('.history-item.rx')].map((b) => ({
                     line: b.querySelector('.line').textContent.replace(/ ×\\d+$/, ''),
                     mark: b.querySelector('.mark').textContent })),
                   status: document.querySelector('.log-head .status').textContent };"""
        for code in ("en", "de", "ar", "ta"):
            if code != "en":
                self.speak_in_place(code)
            with self.subTest(language=code):
                found = self.wait("the confirmation in the log", lambda: (lambda f: f if f["log"] else None)(
                    self.js(seen)))
                confirmation = found["log"][0]
                self.assertNotEqual(confirmation, "写入成功")
                if code == "en":
                    self.assertEqual(confirmation, "Write succeeded")
                self.assertIn({"line": confirmation, "mark": "AB"}, found["history"])
                self.assertNotIn("写入成功", [h["line"] for h in found["history"]])
                self.assertNotIn(" · ", found["status"])
                for size in ((960, 640), (1280, 800)):
                    self.page.resize(*size)
                    self.desk.screenshot(f"modbus-write-history-{code}-{size[0]}.png")
        self.page.resize(1280, 820)
        self.speak_in_place("en")

    def test_setup_file_save_and_import_twice(self):
        server = self.server("tcp", 0)
        self.open_tcp_tab(server)
        self.type_into(self.control("Name", ".poll-tools"), "Pump ä")
        self.page.press("Add")
        self.set_field("Address", "12")
        folder = os.path.join(self.desk.root, "home", "Downloads")
        self.page.press("Save")
        path = os.path.join(folder, "modbus-poll.json")
        self.wait("the saved file", lambda: os.path.exists(path) and os.path.getsize(path) > 0)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        saved = json.loads(text)
        # Exactly the setup, two-space indented, non-ASCII as it is.
        self.assertEqual(text, json.dumps(saved, indent=2, ensure_ascii=False))
        self.assertEqual([d["name"] for d in saved["polls"]], ["Pump ä", ""])
        self.assertEqual([d["address"] for d in saved["polls"]], [0, 12])
        self.assertEqual(list(saved["polls"][0]), [
            "id", "name", "slave", "fn", "address", "quantity", "scanMs", "display", "order",
            "base1", "polling", "aliases", "formats"])

        chooser = self.driver.find_element(By.CSS_SELECTOR, ".poll-devices input[type=file]")
        for round_ in range(2):
            # Change the setup, then bring the saved one back from the same file.
            self.page.press("Add")
            self.type_into(self.control("Name", ".poll-tools"), f"changed {round_}")
            self.wait("three devices", lambda: len(
                self.driver.find_elements(By.CSS_SELECTOR, ".poll-device")) == 3)
            chooser.send_keys(path)
            self.wait(f"import {round_ + 1} to bring the saved devices back", lambda: self.js(
                "return [...document.querySelectorAll('.poll-device strong')]"
                ".map((e) => e.textContent)") == ["Pump ä", "Slave 2"])
            self.assertTrue(self.js(
                "return document.querySelectorAll('.poll-device')[0].classList.contains('active')"))
        self.assertNotIn("This file is not a poll setup", self.status())

        # A file that is no poll setup is refused and changes nothing.
        bad = os.path.join(self.desk.root, "not-a-setup.json")
        with open(bad, "w") as f:
            f.write('{"version": 2, "polls": []}')
        chooser.send_keys(bad)
        self.wait("the refusal", lambda: "This file is not a poll setup" in self.status())
        self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, ".poll-device")), 2)

    def test_rtu_tab_polls_a_slave_on_a_pty(self):
        server = self.server("rtu", 0, 1)
        self.page.open_tab("Modbus RTU", ".poll")
        # The pty is no serial port the machine lists, so it is offered to the port select as
        # one more option and chosen there.
        self.js("""
            const select = arguments[0];
            const option = document.createElement('option');
            option.value = option.textContent = arguments[1];
            select.appendChild(option);
            select.value = arguments[1];
            select.dispatchEvent(new Event('change', {bubbles: true}));
        """, self.control("Port", ".inspector"), server.device)
        self.wait("the tab to take the pty", lambda: self.js(
            "return document.querySelector('.tab.active .tab-title').textContent") ==
            "RTU " + os.path.basename(server.device))
        self.set_field("Quantity", "4")
        self.page.connect()
        self.wait_values(["1", "8", "15", "22"], "the slave's registers over the pty")
        self.type_into(self.cell(3), "300", enter=True)
        self.wait("the write over the pty", lambda: self.values()[3] == "300")
        self.disconnect()

    def test_value_formats_in_the_engine(self):
        # Number, toPrecision and the regular expressions of the window's engine, not Node's.
        bundle = build_format_cases()
        result = self.js(bundle + "\nreturn [tarnwickFormatCases.allCases().length,"
                         " tarnwickFormatCases.failingCases()];")
        total, failing = result
        self.assertGreater(total, 300)
        self.assertEqual(failing, [])


if __name__ == "__main__":
    unittest.main()
