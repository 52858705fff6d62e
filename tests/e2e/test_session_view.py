"""The session view in the real window against real peers on 127.0.0.1: connect from the card,
send text and hex, watch the rows, pick a client of a server, export and copy the log."""

import json
import os
import re
import select
import socket
import subprocess
import sys
import time
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.select import Select

import desktop
import page

# Peers run as processes of their own, started here and stopped by their pid. Each prints its
# port once it listens, then serves until it is stopped.
TCP_ECHO = r"""
import socket, sys, threading
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen()
print(server.getsockname()[1], flush=True)
def serve(conn):
    with conn:
        while True:
            data = conn.recv(65536)
            if not data:
                return
            conn.sendall(data)
while True:
    conn, _ = server.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
"""

UDP_ECHO = r"""
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
while True:
    data, peer = s.recvfrom(65536)
    s.sendto(b"re:" + data, peer)
"""

# Sends numbered datagrams to a port on demand: one line "<port> <from> <count>" each.
UDP_BURST = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
for line in sys.stdin:
    port, first, count = map(int, line.split())
    for n in range(first, first + count):
        s.sendto(b"n%06d" % n, ("127.0.0.1", port))
        # About a thousand a second: a page on a busy machine may still take fewer, and the
        # session then drops and reports the rest.
        if n % 50 == 49:
            time.sleep(0.05)
    print("sent", flush=True)
"""

HEX_ROW = re.compile(r"^[0-9a-f]{2}( [0-9a-f]{2})*$")


class Peer:
    def __init__(self, script):
        self.process = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.process.stdout], [], [], desktop.WAIT)
        if not ready:
            self.stop()
            raise RuntimeError("the peer did not start")
        self.port = int(self.process.stdout.readline())

    def ask(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        ready, _, _ = select.select([self.process.stdout], [], [], desktop.WAIT)
        if not ready or self.process.stdout.readline().strip() != "sent":
            raise RuntimeError("the peer did not answer")

    def stop(self):
        desktop.stop_pid(self.process)
        self.process.stdin.close()
        self.process.stdout.close()


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_exactly(conn, count, timeout=desktop.WAIT):
    deadline = time.monotonic() + timeout
    data = b""
    while len(data) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"got {data!r}, waiting for {count} bytes")
        conn.settimeout(left)
        chunk = conn.recv(count - len(data))
        if not chunk:
            raise AssertionError(f"connection closed after {data!r}")
        data += chunk
    return data


class SessionViewTest(page.WindowTest):
    def setUp(self):
        self.peers = []
        self.addCleanup(self.page.close_tabs)

    def tearDown(self):
        for peer in self.peers:
            peer.stop()

    # --- page helpers ---

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def wait(self, check, what, timeout=desktop.WAIT):
        return desktop.wait_until(check, timeout, what)

    def open_tab(self, label):
        self.page.open_tab(label)
        # The receive settings are the page's and outlive tabs: each scenario starts from "All".
        self.display("All")

    def display(self, mode):
        scope = ".inspector .segment[aria-label=Display]"
        self.press(mode, scope)
        self.wait(lambda: self.button(mode, scope).get_attribute("aria-pressed") == "true", mode)

    def field(self, label):
        """The first control of the inspector field with this label."""
        return self.js(
            """for (const f of document.querySelectorAll('.inspector .field')) {
                 const l = f.querySelector(':scope > label');
                 if (l && l.textContent === arguments[0]) return f.querySelector('input, select');
               }
               return null;""", label)

    def type_into(self, element, text):
        self.page.click(element)
        element.send_keys(Keys.CONTROL, "a")
        element.send_keys(text if text else Keys.BACKSPACE)

    def set_field(self, label, value):
        control = self.field(label)
        self.assertIsNotNone(control, label)
        self.type_into(control, str(value))
        self.wait(lambda: self.field(label).get_attribute("value") == str(value), f"{label} = {value}")

    def button(self, text, scope="body"):
        for b in self.driver.find_elements(By.CSS_SELECTOR, f"{scope} button"):
            if b.text == text:
                return b
        raise AssertionError(f"no button {text!r} in {scope}")

    def press(self, text, scope="body"):
        self.page.click(self.button(text, scope))

    def set_toggle(self, text, on, scope=".inspector"):
        b = self.button(text, scope)
        if (b.get_attribute("aria-pressed") == "true") != on:
            self.page.click(b)
        self.wait(lambda: (self.button(text, scope).get_attribute("aria-pressed") == "true") == on,
                  f"{text} {'on' if on else 'off'}")

    def connect(self):
        self.press("Connect", ".inspector")
        self.wait(lambda: self.driver.find_elements(By.CSS_SELECTOR, ".log-head .status.connected"),
                  "the session to connect")

    def rows(self):
        return self.js(
            """return Array.from(document.querySelectorAll('.rows .frame')).map(r => ({
                 dir: r.classList[1],
                 ts: r.querySelector('.ts')?.textContent ?? null,
                 label: r.querySelector('.dir').textContent,
                 body: r.querySelector('.body').textContent,
                 peer: r.querySelector('.peer')?.textContent ?? null,
                 markup: r.querySelectorAll('.body *:not(span):not(br)').length,
               }));""")

    def wait_rows(self, want, what):
        """Waits until the rows of the given directions end with the wanted bodies, in order."""
        def check():
            bodies = [(r["dir"], r["body"]) for r in self.rows() if r["dir"] in ("tx", "rx")]
            return bodies if bodies[-len(want):] == want else None
        try:
            return self.wait(check, what)
        except TimeoutError:
            raise AssertionError(f"{what}: rows are {self.rows()}")

    def choose(self, control, value):
        Select(control).select_by_value(value)
        self.wait(lambda: control.get_attribute("value") == value, f"{value} chosen")

    def send_settings(self, encoding, line_end="none", crc=False):
        # Send settings are the page's too: every scenario sets all it relies on.
        self.press(encoding, ".inspector .segment[aria-label=Encoding]")
        self.choose(self.field("Line ending"), line_end)
        self.set_toggle("CRC16", crc)
        self.set_toggle("Clear after send", False)

    def send(self, text):
        area = self.driver.find_element(By.CSS_SELECTOR, ".composer textarea")
        self.type_into(area, text)
        area.send_keys(Keys.ENTER)

    def downloads(self):
        return os.path.join(self.desk.root, "home", "Downloads")

    # --- scenarios ---

    def test_tcp_client_sends_text_and_hex_with_crc_and_exports_its_log(self):
        echo = Peer(TCP_ECHO)
        self.peers.append(echo)
        self.open_tab("TCP client")
        self.set_field("Host", "127.0.0.1")
        self.set_field("Port", echo.port)
        self.assertEqual(self.js("return document.querySelector('.log-head .summary').textContent"),
                         f"127.0.0.1:{echo.port}")
        self.connect()
        # Everything but the connect button is locked while connected.
        self.assertFalse(self.field("Host").is_enabled())
        self.assertFalse(self.field("Protocol").is_enabled())

        # Text with a line end, then hex with the CRC-16 appended by the backend.
        self.send_settings("ASCII", "crlf")
        self.send("hello")
        text_row = "68 65 6c 6c 6f 0d 0a    hello\r\n"
        self.wait_rows([("tx", text_row), ("rx", text_row)], "the text echoed")

        self.send_settings("HEX", crc=True)
        self.send("01 03 00 00 00 0a")
        # 01 03 00 00 00 0A with its CRC-16/MODBUS (low byte first).
        hex_row = "01 03 00 00 00 0a c5 cd"
        self.wait_rows([("tx", hex_row), ("rx", hex_row)], "the hex echoed")

        # The history took the sent texts as typed and the received ones (the received ones a
        # moment after their rows).
        expected = ["01 03 00 00 00 0a c5 cd", "01 03 00 00 00 0a", "hello\r\n", "hello"]
        history = lambda: self.js("return Array.from(document.querySelectorAll('.history-item"
                                  " .line')).map(e => e.textContent)")[:4]
        self.wait(lambda: history() == expected, "the received frames in the history")
        self.assertEqual(history(), expected)

        # Export: the file holds the whole list, one line per frame, hexadecimal bytes.
        self.display("HEX")
        rows = self.rows()
        expected = []
        for r in rows:
            body = r["body"]
            line = f"{r['ts']}  {r['label']}  {body}" if HEX_ROW.match(body) else \
                f"{r['ts']}  {r['label']}    {body}"
            if r["peer"]:
                line += f"  {r['peer']}"
            expected.append(line.rstrip())
        self.press("Export", ".log-foot")
        folder = self.downloads()
        files = self.wait(lambda: os.path.isdir(folder) and [
            f for f in os.listdir(folder) if f.endswith(".txt")], "the exported file")
        self.assertEqual(files, ["TCP client 1.txt"])
        path = os.path.join(folder, files[0])
        def whole_text():
            with open(path, encoding="utf-8") as f:
                return f.read() == "\n".join(expected)
        self.wait(whole_text, "the file's whole text")
        self.desk.screenshot("session-view-tcp-client.png")

    def test_a_markup_frame_is_text_and_the_menu_copies_a_row(self):
        echo = Peer(TCP_ECHO)
        self.peers.append(echo)
        self.open_tab("TCP client")
        self.set_field("Port", echo.port)
        self.connect()
        self.send_settings("ASCII")
        markup = "<img src=x onerror=alert(1)>"
        self.display("ASCII")
        self.send(markup)
        self.wait_rows([("tx", markup), ("rx", markup)], "the markup echoed")
        self.assertTrue(all(r["markup"] == 0 for r in self.rows()))
        self.assertEqual(self.js("return document.querySelectorAll('.rows img').length"), 0)

        # Right-click the received row, copy, and paste into the composer.
        rx_row = self.driver.find_elements(By.CSS_SELECTOR, ".rows .frame.rx")[-1]
        ActionChains(self.driver).context_click(rx_row).perform()
        self.wait(lambda: self.driver.find_elements(By.CSS_SELECTOR, ".ctx-menu"), "the menu")
        self.press("Copy", ".ctx-menu")
        self.wait(lambda: not self.driver.find_elements(By.CSS_SELECTOR, ".ctx-menu"),
                  "the menu to close")
        row_text = self.js("return arguments[0].innerText", rx_row)
        area = self.driver.find_element(By.CSS_SELECTOR, ".composer textarea")
        self.type_into(area, "")
        area.send_keys(Keys.CONTROL, "v")
        self.wait(lambda: area.get_attribute("value") == row_text, "the copied row pasted")
        self.assertIn(markup, row_text)

    def test_tcp_server_sends_to_one_chosen_client_or_all(self):
        self.open_tab("TCP server")
        port = desktop.free_port()
        self.set_field("Port", port)
        self.connect()
        clients = []
        for _ in range(2):
            c = socket.create_connection(("127.0.0.1", port), timeout=10)
            self.addCleanup(c.close)
            clients.append(c)
        select_options = lambda: self.js(
            "return Array.from(document.querySelectorAll('.composer-head select option'))"
            ".map(o => [o.value, o.textContent])")
        peers = [f"127.0.0.1:{c.getsockname()[1]}" for c in clients]
        options = self.wait(lambda: len(select_options()) == 3 and select_options(), "two clients")
        self.assertEqual(options[0], ["all", "All clients"])
        self.assertEqual(sorted(o[1] for o in options[1:]), sorted(peers))

        self.send_settings("ASCII")
        second = next(o[0] for o in options[1:] if o[1] == peers[1])
        target = self.driver.find_element(By.CSS_SELECTOR, ".composer-head select")
        self.choose(target, second)
        self.send("only-two")
        self.assertEqual(read_exactly(clients[1], 8), b"only-two")

        self.choose(target, "all")
        self.send("to-all")
        # The first client's first bytes are those of the send to all: it got nothing before.
        self.assertEqual(read_exactly(clients[0], 6), b"to-all")
        self.assertEqual(read_exactly(clients[1], 6), b"to-all")

        clients[0].sendall(b"from-one")
        self.wait_rows([("rx", "66 72 6f 6d 2d 6f 6e 65    from-one")], "the client's bytes")
        rx = [r for r in self.rows() if r["dir"] == "rx"][-1]
        self.assertEqual(rx["peer"], peers[0])
        self.desk.screenshot("session-view-tcp-server.png")

    def test_udp_exchanges_datagrams_with_its_peer(self):
        peer = Peer(UDP_ECHO)
        self.peers.append(peer)
        self.open_tab("UDP")
        self.set_field("Local port", free_udp_port())
        self.set_field("Remote port", peer.port)
        self.connect()
        self.send_settings("ASCII")
        self.send("ping")
        self.wait_rows([("tx", "70 69 6e 67    ping"), ("rx", "72 65 3a 70 69 6e 67    re:ping")],
                              "the datagram answered")
        rx = [r for r in self.rows() if r["dir"] == "rx"][-1]
        self.assertEqual(rx["peer"], f"127.0.0.1:{peer.port}")

    def test_serial_session_over_a_pty_pair(self):
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        path = os.ttyname(slave)
        # The pty comes with a profile, as a bench's saved port does.
        profiles = os.path.join(self.desk.root, "config", "com.quillmoor.app", "profiles.json")
        os.makedirs(os.path.dirname(profiles), exist_ok=True)
        with open(profiles, "w", encoding="utf-8") as f:
            json.dump([{"id": "p-pty", "name": "Bench pty", "config": {
                "kind": "serial", "port": path, "baud_rate": 115200, "data_bits": 8,
                "parity": "none", "stop_bits": 1, "flow_control": "none"}}], f)
        self.addCleanup(os.remove, profiles)
        self.press("Profiles", ".toolbar-actions")
        self.wait(lambda: self.driver.find_elements(By.CSS_SELECTOR, ".drawer .profile-row"),
                  "the profile listed")
        self.press("Load", ".drawer .profile-row")
        self.wait(lambda: not self.driver.find_elements(By.CSS_SELECTOR, ".drawer"),
                  "the drawer to close")
        self.wait(lambda: self.field("Port") is not None, "the serial tab")
        self.display("All")
        self.assertEqual(self.field("Port").get_attribute("value"), path)
        self.assertEqual(self.js("return document.querySelector('.log-head .summary').textContent"),
                         f"{path} 115200")
        self.connect()
        self.send_settings("HEX")
        self.send("7e 01 ff")
        deadline = time.monotonic() + 20
        got = b""
        while len(got) < 3 and time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 1)
            if ready:
                got += os.read(master, 64)
        self.assertEqual(got, bytes([0x7E, 0x01, 0xFF]))
        os.write(master, b"OK\r\n")
        self.wait_rows([("tx", "7e 01 ff"), ("rx", "4f 4b 0d 0a    OK\r\n")], "the pty's answer")
        self.desk.screenshot("session-view-serial.png")

    def test_the_log_follows_new_rows_and_a_paused_log_stays_put_at_the_cap(self):
        burst = Peer(UDP_BURST)
        self.peers.append(burst)
        self.open_tab("UDP")
        local = free_udp_port()
        self.set_field("Local port", local)
        self.set_field("Remote port", burst.port)
        self.connect()
        self.display("ASCII")
        self.set_toggle("Wrap lines", True)
        log = "document.querySelector('.rows')"
        total = lambda: int(re.search(r"/ (\d+)", self.js(
            "return document.querySelector('.log-foot > span').textContent")).group(1))

        # The shown tab's received frames reach the history as the tab's state takes them, so
        # its newest entry tells how far the datagrams have arrived.
        newest = lambda: int(self.js(
            "return document.querySelector('.history-item .line')?.textContent ?? ''")
            .lstrip("n") or -1)

        def settle(number):
            """Sends numbered datagrams one at a time from number on until one is the newest the
            page's state has taken, and returns its number. Every frame sent before it has then
            arrived, or was dropped and reported: a busy page can take fewer than the peer sends
            (and the last of a burst may be among those dropped)."""
            for marker in range(number, number + 12):
                burst.ask(f"{local} {marker} 1")
                try:
                    self.wait(lambda: newest() >= marker, f"datagram {marker} in the page's state",
                              timeout=10)
                    return newest()
                except TimeoutError:
                    pass  # dropped behind the burst, or still on its way: one more
            raise AssertionError(f"no datagram from {number} on reached the page's state; "
                                 f"the newest taken is {newest()}")

        # Following: the newest row is in view at the bottom. First the data in the page's
        # state, then a drawn frame, then the rows drawn from it.
        burst.ask(f"{local} 0 3000")
        last = settle(3000)
        self.page.next_frame()
        last_rx = "Array.from(document.querySelectorAll('.rows .frame.rx')).pop()"
        self.wait(lambda: self.js(f"return {last_rx}?.querySelector('.body').textContent") ==
                  f"n{last:06d}", "the newest row drawn")
        self.wait(lambda: self.js(f"const r = {log}; return r.scrollHeight - r.scrollTop - "
                                  "r.clientHeight < 2"), "the log at its end")

        # Paused: the reader scrolls up to a row and it stays where it is while new rows arrive
        # and the oldest drop off the cap.
        self.set_toggle("Auto-scroll", False)
        self.js(f"{log}.scrollTop = {log}.scrollHeight / 2")
        anchor = self.wait(lambda: self.js(
            f"""const r = {log}.getBoundingClientRect();
                const row = Array.from(document.querySelectorAll('.rows .frame'))
                  .find(e => e.getBoundingClientRect().top >= r.top + 40 &&
                             e.getBoundingClientRect().bottom <= r.bottom - 40);
                return row && [row.querySelector('.body').textContent,
                               row.getBoundingClientRect().top];"""), "a row in the middle")
        # Bursts until the cap drops old rows, each settled in the page's state before the next.
        # A burst is smaller than the rows above the one in view, so the cap, overshot by at most
        # one burst, leaves that row in the log.
        for _ in range(40):
            burst.ask(f"{local} {last + 1} 250")
            last = settle(last + 251)
            if total() == 5000:
                break
        self.assertEqual(total(), 5000)
        self.page.next_frame()
        self.wait(lambda: self.js(
            f"""const row = Array.from(document.querySelectorAll('.rows .frame'))
                  .find(e => e.querySelector('.body').textContent === arguments[0]);
                return row && Math.abs(row.getBoundingClientRect().top - arguments[1]) < 2;""",
            *anchor), f"row {anchor[0]} to stay at {anchor[1]}")
        self.assertGreater(self.js(f"const r = {log}; return r.scrollHeight - r.scrollTop - "
                                   "r.clientHeight"), 100)
        # Auto-scroll back on goes to the newest row, also with no frame come since it was off.
        at_end = f"const r = {log}; return r.scrollHeight - r.scrollTop - r.clientHeight < 2"
        for step in ("after new frames", "with no frame come since"):
            self.set_toggle("Auto-scroll", True)
            self.wait(lambda: self.js(at_end), f"the log at its end again, {step}")
            self.wait(lambda: self.js(f"return {last_rx}?.querySelector('.body').textContent") ==
                      f"n{last:06d}", f"the newest row drawn again, {step}")
            self.set_toggle("Auto-scroll", False)
            self.js(f"{log}.scrollTop = {log}.scrollHeight / 2")
            self.wait(lambda: not self.js(at_end), "the log scrolled up")

        # The history is full of the received payloads: scrolled to its end it draws its oldest
        # entry, and a pick puts that one into the composer.
        history = "document.querySelector('.history-list')"
        self.wait(lambda: self.page.text(".history-foot > span") == "200 items", "a full history")
        self.js(f"{history}.scrollTop = {history}.scrollHeight")
        # The stored copy is written within a second of the last change; its last entry is the
        # oldest.
        oldest = self.wait(lambda: self.js(
            "const items = document.querySelectorAll('.history-item');"
            "const last = items[items.length - 1];"
            "const stored = JSON.parse(localStorage.getItem('quillmoor.sends') ?? '[]');"
            "return stored.length === 200 && last?.title === stored[199].payload && last;"),
            "the oldest entry drawn")
        payload = oldest.get_attribute("title")
        self.page.click(oldest)
        self.wait(lambda: self.js("return document.querySelector('.composer textarea').value")
                  == payload, "the picked entry in the composer")


if __name__ == "__main__":
    unittest.main()
