"""The Modbus poll table as the real engine lays it out: in the smallest window, the one at start
and a large one, in all forty languages, every value of every format shows whole in its input and
in the table's view, with its address, without a sideways scroll (the value column stays at the
table's end where the table is narrower than its columns), no header breaks inside a word, the
status is one line and the table shows its rows. The values are the widest each format shows,
held by a libmodbus server started here."""

import json
import os
import socket
import struct
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.remote.file_detector import UselessFileDetector

import desktop
import page
import test_selects
from test_modbus import ModbusServer

SIZES = [(960, 640), (1280, 820), (1920, 1080)]
# The table's rows wholly in view at each size, or all of them where it has fewer.
ROWS_IN_VIEW = {(960, 640): 3, (1280, 820): 5, (1920, 1080): 5}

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


# Each value of the table, at both ends of a sideways scroll of the table: the text measured in
# its input's own font must fit the input's content box and, with the row scrolled into view but
# not sideways, lie inside the table's view, drawn by the input itself (not beneath another
# cell); the row's address must lie inside the view before the table is scrolled sideways.
VALUES = """
const table = document.querySelector('.poll-table');
""" + page.SCROLLPORT_JS + """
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
const head = table.querySelector('thead').getBoundingClientRect().height;
const rtl = getComputedStyle(table).direction === 'rtl';
const spare = table.scrollWidth - table.clientWidth;
const cut = [];
for (const [end, left] of [['start', 0], ['end', rtl ? -spare : spare]]) {
  for (const tr of table.querySelectorAll('tbody tr')) {
    table.scrollTo({ left, top: Math.max(0, tr.offsetTop - head) });
    const view = scrollport(table);
    const hidden = (a, b) => a < view.left - 0.5 || b > view.right + 0.5;
    const e = tr.querySelector('.poll-value');
    const s = getComputedStyle(e);
    const r = e.getBoundingClientRect();
    const right = r.left + e.clientLeft + e.clientWidth - parseFloat(s.paddingRight);
    const room = e.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
    const width = textWidth(e);
    const why = [];
    if (width > room + 0.5) why.push(`needs ${width.toFixed(1)}px of ${room.toFixed(1)}px`);
    if (e.scrollWidth > e.clientWidth) why.push(`scrolls ${e.scrollWidth}px in ${e.clientWidth}px`);
    // The inputs align their text to the right and read left to right in every language.
    if (hidden(right - width, right))
      why.push(`at ${Math.round(right - width)} to ${Math.round(right)}, out of the view ${Math.round(view.left)} to ${Math.round(view.right)}`);
    const top = document.elementFromPoint(right - width / 2, (r.top + r.bottom) / 2);
    if (top !== e) why.push(`beneath ${top?.tagName.toLowerCase()}.${top?.className}`);
    const a = tr.firstElementChild.getBoundingClientRect();
    if (end === 'start' && hidden(a.left, a.right)) why.push('its address is out of view');
    if (why.length) cut.push(`${e.value || '—'} at the ${end}: ${why.join(', ')}`);
  }
}
table.scrollTo({ left: 0, top: 0 });
return { cut, spare };
"""

# The rows of the table wholly in view below its header, with the table scrolled to its top; and
# the items of the status line that leave its one line or whose tooltip is not their text.
ROOM = """
const table = document.querySelector('.poll-table');
""" + page.SCROLLPORT_JS + """
table.scrollTo({ left: 0, top: 0 });
const view = scrollport(table);
const top = table.querySelector('thead').getBoundingClientRect().bottom;
const rows = [...table.querySelectorAll('tbody tr')];
const inView = rows.filter((tr) => {
  const r = tr.getBoundingClientRect();
  return r.top >= top - 0.5 && r.bottom <= view.bottom + 0.5;
}).length;
const status = document.querySelector('.poll-status');
const line = status.getBoundingClientRect();
const off = [...status.children].filter((e) => {
  const r = e.getBoundingClientRect();
  return r.top < line.top - 0.5 || r.bottom > line.bottom + 0.5 || e.title !== e.textContent;
}).map((e) => e.textContent);
const tallest = Math.max(...[...status.children].map((e) => e.getBoundingClientRect().height));
return { rows: rows.length, inView, off, oneLine: line.height <= tallest + 0.5 };
"""

# The headers' words that run over more than one line: each whitespace-separated word of a
# header's label (a run of Han characters is one word) must lie on a single line.
BROKEN_HEADERS = """
const broken = [];
for (const th of document.querySelectorAll('.poll-table thead th')) {
  const label = document.createTreeWalker(th, NodeFilter.SHOW_TEXT).nextNode();
  if (!label) { broken.push(`${th.textContent}: no label`); continue; }
  const text = label.textContent;
  for (const m of text.matchAll(/\\S+/g)) {
    const range = document.createRange();
    range.setStart(label, m.index);
    range.setEnd(label, m.index + m[0].length);
    const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0)
                            .map((r) => Math.round(r.bottom)));
    if (lines.size > 1) broken.push(`${m[0]}: ${lines.size} lines`);
  }
}
return broken;
"""


class PollTableTest(page.WindowTest):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.driver.file_detector = UselessFileDetector()
        cls.server = ModbusServer("tcp", 0)
        cls.addClassCleanup(cls.server.stop)
        for i, values in enumerate(WIDEST.values()):
            registers = [r for value, _ in values for r in registers_of(value)]
            write_registers(cls.server.port, i * BLOCK, registers)
        cls.setup = os.path.join(cls.desk.root, "widest.json")
        setup_file(cls.setup)

    def setUp(self):
        self.addCleanup(self.reset)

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
        # Chosen in the page: a pointer's click just after a resize of the window may still be
        # placed by the layout before it, and what is measured here is the table, not the click.
        self.js("document.querySelectorAll('.poll-device')[arguments[0]].click()", index)
        try:
            self.page.wait(lambda: self.js(
                "return [...document.querySelectorAll('.poll-value')].map((e) => e.value)") == texts,
                f"the values {texts}")
        except TimeoutError:
            self.page.screenshot("poll-table-failed.png")
            raise

    def test_every_value_shows_whole_in_a_table_of_its_rows(self):
        self.page.speak("en")
        self.open_widest()
        faults = []
        for code, tag in test_selects.languages():
            failed = self.desk.call(test_selects.CHOOSE_LANGUAGE, code, tag)
            self.assertIsNone(failed, f"choosing {code}: {failed}")
            for width, height in SIZES:
                self.page.resize(width, height)
                for index, (fmt, values) in enumerate(WIDEST.items()):
                    where = f"{width}×{height} {code} {fmt}"
                    self.show_device(index, [text for _, text in values])
                    self.page.next_frame()
                    found = self.js(VALUES)
                    faults += [f"{where}: {cut}" for cut in found["cut"]]
                    # Only a table narrower than the window at start makes its columns scroll.
                    if width >= 1280 and found["spare"] > 0:
                        faults.append(f"{where}: the table scrolls {found['spare']}px sideways")
                    room = self.js(ROOM)
                    wanted = min(room["rows"], ROWS_IN_VIEW[width, height])
                    if room["inView"] < wanted:
                        faults.append(f"{where}: {room['inView']} rows of {room['rows']} in view")
                    if not room["oneLine"] or room["off"]:
                        faults.append(f"{where}: the status line runs over {room['off']}")
                    faults += [f"{where}: header {broken}" for broken in self.js(BROKEN_HEADERS)]
                if code in ("en", "ar"):
                    self.page.screenshot(f"poll-table-{code}-{width}.png")
        self.assertEqual(faults, [], f"{len(faults)} faults")


if __name__ == "__main__":
    unittest.main()
