"""The Modbus poll table as the real engine lays it out: in the smallest window and the usual one,
in languages of long words and of wide glyphs, every value of every format shows whole in its
input and can be scrolled into the table's view, and no header breaks inside a word. The values
are the widest each format shows, held by a libmodbus server started here."""

import json
import os
import socket
import struct
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.remote.file_detector import UselessFileDetector

import desktop
import page
from test_modbus import ModbusServer

SIZES = [(960, 640), (1280, 800)]
LANGUAGES = ["en", "de", "zh", "ja"]

# Per format, the widest texts it shows, each with the value's bytes (most significant first)
# that show it. Digits are tabular, so one digit stands for all; of the hexadecimal letters each
# font has its own widest one, so all are there. The devices read them with the word order DCBA.
WIDEST = {
    "signed": [("8000", "-32768"), ("D8F0", "-10000")],
    "unsigned": [("FFFF", "65535"), ("3FC0", "16320")],
    "hex": [(h * 4, h * 4) for h in "8ABCDEF"],
    "binary": [("0000", "0" * 16), ("FFFF", "1" * 16)],
    "long": [("80000000", "-2147483648"), ("88CA6C01", "-1999999999")],
    "ulong": [("FFFFFFFF", "4294967295"), ("EE6B27FF", "3999999999")],
    "float": [("B5A5B36D", "-0.0000012345678"), ("80866EBA", "-1.2345678e-38"),
              ("FEB9C1D2", "-1.2345678e+38"), ("0000C03F", "6.8964904e-41"),
              ("79E9F642", "1.5184998e+35"), ("7FC00000", "NaN")],
    "double": [("BEB4B66DA6C0B2A4", "-0.0000012345678"), ("8008E0A397DCCD9C", "-1.2345678e-308"),
               ("FFE5F9DD83F0E3FA", "-1.2345678e+308"), ("7FF8000000000000", "NaN")],
}
ORDER = "DCBA"
# Each format's device reads its own block of holding registers.
BLOCK = 16


def registers_of(value_hex):
    """The registers that hold a value under DCBA: its bytes reversed, two to a register."""
    data = bytes.fromhex(value_hex)
    if len(data) > 2:
        data = data[::-1]
    return [int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data), 2)]


def write_registers(port, address, registers):
    """Function 16 to unit 1 over a connection of its own, closed again: the server serves one
    client at a time and the program's comes next."""
    pdu = struct.pack(">BHHB", 16, address, len(registers), 2 * len(registers))
    pdu += b"".join(struct.pack(">H", r) for r in registers)
    frame = struct.pack(">HHHB", 1, 0, len(pdu) + 1, 1) + pdu
    with socket.create_connection(("127.0.0.1", port), timeout=desktop.WAIT) as s:
        s.sendall(frame)
        reply = b""
        while len(reply) < 12:
            chunk = s.recv(12 - len(reply))
            if not chunk:
                break
            reply += chunk
    if reply[7:8] != b"\x10":
        raise RuntimeError(f"the server refused the write at {address}: {reply.hex()}")


def setup_file(path):
    devices = []
    for i, (fmt, values) in enumerate(WIDEST.items()):
        width = len(values[0][0]) // 4
        devices.append({
            "id": f"widest-{fmt}", "name": fmt, "slave": 1, "fn": 3, "address": i * BLOCK,
            "quantity": width * len(values), "scanMs": 200, "display": fmt, "order": ORDER,
            "base1": False, "polling": True, "aliases": {}, "formats": {}})
    with open(path, "w") as f:
        json.dump({"version": 1, "log": False, "polls": devices}, f)


# Each value input of the table: its text, whether it fits (the text measured in the input's own
# font against its content box, and the engine's scroll width against its client width), and,
# once scrolled to, whether it lies inside the table's view and that view inside the window.
VALUES = """
const table = document.querySelector('.poll-table');
const port = (a) => {
  const r = a.getBoundingClientRect();
  const left = r.left + a.clientLeft, top = r.top + a.clientTop;
  return { left, top, right: left + a.clientWidth, bottom: top + a.clientHeight };
};
const inside = (r, o) => r.left >= o.left - 0.5 && r.right <= o.right + 0.5 &&
                         r.top >= o.top - 0.5 && r.bottom <= o.bottom + 0.5;
const textWidth = (e) => {
  const probe = document.createElement('span');
  probe.style.cssText = 'position: fixed; visibility: hidden; white-space: pre; padding: 0; border: 0';
  const s = getComputedStyle(e);
  probe.style.font = s.font;
  probe.style.fontVariantNumeric = s.fontVariantNumeric;
  probe.style.letterSpacing = s.letterSpacing;
  probe.textContent = e.value;
  document.body.appendChild(probe);
  const width = probe.getBoundingClientRect().width;
  probe.remove();
  return width;
};
const window_ = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
return [...table.querySelectorAll('.poll-value')].map((e) => {
  e.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  const s = getComputedStyle(e);
  const room = e.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
  const view = port(table);
  return {
    text: e.value,
    needs: Math.ceil(textWidth(e) * 10) / 10,
    room: Math.floor(room * 10) / 10,
    scroll: [e.scrollWidth, e.clientWidth],
    inView: inside(e.getBoundingClientRect(), view) && inside(view, window_),
  };
});
"""

# The headers' words that run over more than one line: each whitespace-separated word of a
# header's label (a run of Han characters is one word) must lie on a single line.
BROKEN_HEADERS = """
const broken = [];
for (const th of document.querySelectorAll('.poll-table thead th')) {
  const label = th.firstChild;
  if (!label || label.nodeType !== Node.TEXT_NODE) { broken.push(`${th.textContent}: no label`); continue; }
  const text = label.textContent;
  for (const m of text.matchAll(/\\S+/g)) {
    const range = document.createRange();
    range.setStart(label, m.index);
    range.setEnd(label, m.index + m[0].length);
    const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0)
                            .map((r) => Math.round(r.bottom)));
    if (lines.size !== 1) broken.push(`${m[0]}: ${lines.size} lines`);
  }
}
return broken;
"""


class PollTableTest(page.WindowTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.driver.file_detector = UselessFileDetector()

    def setUp(self):
        self.server = ModbusServer("tcp", 0)
        self.addCleanup(self.server.stop)
        self.addCleanup(self.reset)
        for i, values in enumerate(WIDEST.values()):
            registers = [r for value, _ in values for r in registers_of(value)]
            write_registers(self.server.port, i * BLOCK, registers)
        self.setup = os.path.join(self.desk.root, "widest.json")
        setup_file(self.setup)

    def reset(self):
        self.page.close_tabs()
        self.page.resize(1280, 820)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def open_widest(self):
        """A Modbus TCP tab on the server, with a device per format, connected."""
        self.page.click(self.driver.find_element(By.CSS_SELECTOR, ".tab-add"))
        items = self.page.wait(
            lambda: self.driver.find_elements(By.CSS_SELECTOR, ".kind-menu [role=menuitem]"),
            "the kind menu")
        self.page.click(items[5])  # Modbus TCP
        self.page.wait(lambda: self.driver.find_elements(By.CSS_SELECTOR, ".poll"), "the poll panel")
        port = self.js("return document.querySelector('.inspector input[type=number]')")
        self.page.type_into(port, str(self.server.port))
        self.driver.find_element(By.CSS_SELECTOR, ".poll-devices input[type=file]").send_keys(self.setup)
        # Counted in the page: the import replaces the device buttons while the driver looks.
        self.page.wait(lambda: self.js("return document.querySelectorAll('.poll-device').length") == 8,
                       "the devices of the setup")
        self.page.click(self.driver.find_element(By.CSS_SELECTOR, ".inspector button.wide.primary"))
        self.page.wait(lambda: self.page.state_is("connected"), "the session to connect")

    def show_device(self, index, texts):
        self.page.click(self.js("return document.querySelectorAll('.poll-device')[arguments[0]]", index))
        self.page.wait(lambda: self.js(
            "return [...document.querySelectorAll('.poll-value')].map((e) => e.value)") == texts,
            f"the values {texts}")

    def test_every_value_shows_whole_and_no_header_breaks_a_word(self):
        for code in LANGUAGES:
            self.page.close_tabs()
            self.page.speak(code)
            self.open_widest()
            for width, height in SIZES:
                self.page.resize(width, height)
                for index, (fmt, values) in enumerate(WIDEST.items()):
                    with self.subTest(language=code, size=(width, height), format=fmt):
                        self.show_device(index, [text for _, text in values])
                        self.page.next_frame()
                        for cell in self.js(VALUES):
                            self.assertLessEqual(cell["needs"], cell["room"], cell)
                            self.assertLessEqual(cell["scroll"][0], cell["scroll"][1], cell)
                            self.assertTrue(cell["inView"], cell)
                        self.assertEqual(self.js(BROKEN_HEADERS), [])
                self.page.screenshot(f"poll-table-{code}-{width}.png")
            self.page.close_tabs()


if __name__ == "__main__":
    unittest.main()
