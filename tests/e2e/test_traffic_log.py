"""The traffic log as the engine draws it: copying the whole virtualised log or a mouse selection,
where wrapped lines break, and unwrapped rows in a right-to-left page."""

import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.action_builder import ActionBuilder
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.select import Select

import page
from test_session_view import UDP_BURST, UDP_ECHO, Peer, free_udp_port

# A text area's value set as typing sets it, so the page's own state takes it.
SET_TEXT = """
const [area, text] = arguments;
Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(area, text);
area.dispatchEvent(new Event('input', { bubbles: true }));
"""

# Every listed row's text as the engine reads it off the drawn row, in the order of the list. The
# rows area is made tall enough for all of them for a moment, so the log draws every row at once:
# scrolling through it would wait for many drawn frames, which a loaded machine gives only a few a
# second.
DRAWN_ROW_TEXTS = """
const [count, done] = arguments;
const rows = document.querySelector('.rows');
rows.style.height = (count * 80) + 'px';
const deadline = Date.now() + 100000;
const look = () => {
  const drawn = [...rows.querySelectorAll('.frame')];
  if (drawn.length < count && Date.now() < deadline) {
    setTimeout(look, 50);
    return;
  }
  const texts = drawn.map((r) => [Number(r.dataset.seq), r.innerText]);
  rows.style.height = '';
  done(texts.sort((a, b) => a[0] - b[0]));
};
setTimeout(look, 50);
"""

# Where each line of a body's text begins: the offsets of the first non-space character of every
# drawn line, read from the boxes of the characters.
LINE_STARTS = """
const body = arguments[0];
const node = body.firstChild;
const starts = [];
let top = -Infinity;
for (let i = 0; i < node.length; i++) {
  if (node.data[i] === ' ') continue;
  const range = document.createRange();
  range.setStart(node, i);
  range.setEnd(node, i + 1);
  // A range that starts where a line wraps also has an empty box at the end of the line before.
  const box = [...range.getClientRects()].filter((b) => b.width > 0).pop();
  if (!box) continue;
  if (box.top > top + 2) {
    starts.push(i);
    top = box.top;
  }
}
return starts;
"""

# Whether the log shows its newest row at its end: scrolled to the bottom, that row drawn and its
# foot in view.
AT_NEWEST_ROW = """
const rows = document.querySelector('.rows');
const drawn = [...rows.querySelectorAll('.frame')];
const newest = drawn.find((f) => Number(f.dataset.seq) === arguments[0]);
if (!newest) return false;
const box = rows.getBoundingClientRect(), row = newest.getBoundingClientRect();
return rows.scrollTop + rows.clientHeight >= rows.scrollHeight - 2 &&
  row.bottom <= box.bottom + 2 && row.bottom > box.top;
"""

# Records every read or write of the layout made inside an animation-frame callback: each makes
# the engine lay out at once what the frame changed so far. Undone by window.__layoutReads.undo().
LAYOUT_READS_IN_FRAMES = """
const reads = [], undo = [];
let inFrame = 0;
const frame = window.requestAnimationFrame;
window.requestAnimationFrame = (cb) => frame.call(window, (ts) => {
  inFrame++;
  try { cb(ts); } finally { inFrame--; }
});
undo.push(() => { window.requestAnimationFrame = frame; });
const note = (name) => {
  if (inFrame) reads.push(name + ' ' + ((new Error().stack || '').split('\\n')[2] || ''));
};
const props = [[Element.prototype, ['scrollTop', 'scrollLeft', 'scrollHeight', 'scrollWidth',
                                    'clientHeight', 'clientWidth', 'clientTop', 'clientLeft']],
               [HTMLElement.prototype, ['offsetHeight', 'offsetWidth', 'offsetTop', 'offsetLeft',
                                        'innerText']]];
for (const [proto, names] of props) for (const name of names) {
  const d = Object.getOwnPropertyDescriptor(proto, name);
  Object.defineProperty(proto, name, {...d,
    get: d.get && function () { note(name); return d.get.call(this); },
    set: d.set && function (v) { note(name + '='); d.set.call(this, v); }});
  undo.push(() => Object.defineProperty(proto, name, d));
}
for (const name of ['getBoundingClientRect', 'getClientRects', 'scrollTo', 'scrollBy',
                    'scrollIntoView']) {
  const f = Element.prototype[name];
  Element.prototype[name] = function (...args) { note(name); return f.apply(this, args); };
  undo.push(() => { Element.prototype[name] = f; });
}
window.__layoutReads = {reads, undo: () => undo.reverse().forEach((u) => u())};
"""

# Whether the rows drawn fill the log's view from its top to its bottom, one after another.
ROWS_FILL_THE_VIEW = """
const rows = document.querySelector('.rows');
const view = rows.getBoundingClientRect();
const drawn = [...rows.querySelectorAll('.frame')].map((r) => r.getBoundingClientRect());
if (drawn.length === 0) return false;
for (let i = 1; i < drawn.length; i++) if (Math.abs(drawn[i].top - drawn[i - 1].bottom) > 1) return false;
return drawn[0].top <= view.top + 8 && drawn[drawn.length - 1].bottom >= view.bottom - 12;
"""

# Datagrams of two kinds in turn, in groups over some frames: plain words, whose row's height the
# log works out, and hyphenated runs of many lengths, whose height only the window tells (it
# measures them once drawn and corrects its estimate).
MIXED_BURST = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
for line in sys.stdin:
    port, count = map(int, line.split())
    for n in range(count):
        text = b"n%03d " % n + (b"word " * (n % 7) if n % 2 else b"-".join([b"ab"] * (n * 7 % 90)))
        s.sendto(text, ("127.0.0.1", port))
        if n % 8 == 7:
            time.sleep(0.03)
    print("sent", flush=True)
"""

WORDS = " ".join(["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
                  "india", "juliett", "kilo", "lima", "mike", "november", "oscar", "papa"] * 3)
HEX_BYTES = " ".join(["20", "78"] * 90)
UNBROKEN = "z" * 300


class TrafficLogTest(page.WindowTest):
    def setUp(self):
        self.peers = []
        self.addCleanup(self.stop_peers)
        self.addCleanup(self.page.close_tabs)
        self.page.speak_english()

    def stop_peers(self):
        for peer in self.peers:
            peer.stop()

    def peer(self, script):
        peer = Peer(script)
        self.peers.append(peer)
        return peer

    # --- helpers ---

    def js(self, script, *args):
        return self.page.js(script, *args)

    def udp_tab(self, remote):
        self.page.open_tab("UDP")
        local = free_udp_port()
        self.page.set_field("Local port", str(local))
        self.page.set_field("Remote port", str(remote.port))
        self.page.connect()
        return local

    def press_pressed(self, text, pressed, scope=".inspector"):
        """Sets a toggle or a segment button of the receive or send card."""
        button = self.page.button(text, scope)
        if (button.get_attribute("aria-pressed") == "true") != pressed:
            self.page.click(button)
        self.page.wait(lambda: (self.page.button(text, scope).get_attribute("aria-pressed") ==
                                "true") == pressed, f"{text} {'on' if pressed else 'off'}")

    def view(self, display, wrap=True, time=True, peer=True, rx=True, tx=True):
        self.press_pressed(display, True, ".inspector .segment[aria-label=Display]")
        for label, on in [("Wrap lines", wrap), ("Time", time), ("Peer", peer), ("RX", rx),
                          ("TX", tx)]:
            self.press_pressed(label, on, ".inspector .choice-grid[aria-label='Receive settings']")

    def send(self, encoding, text):
        self.press_pressed(encoding, True, ".inspector .segment[aria-label=Encoding]")
        area = self.composer()
        # Hundreds of keystrokes, each a round of the page, outlast the driver's read bound on a
        # loaded machine; what is typed does not matter here, only what is sent.
        self.page.js(SET_TEXT, area, text)
        self.page.wait(lambda: self.composer().get_attribute("value") == text, "the composed text")
        area.send_keys(Keys.ENTER)

    def speak_arabic_in_place(self):
        """Arabic from the settings dialog: the page goes on with its tabs, unlike a reload."""
        self.page.press("Settings", ".toolbar-actions")
        Select(self.driver.find_element(By.CSS_SELECTOR, "#app-language")).select_by_value("ar")
        self.page.wait(lambda: self.js("return document.documentElement.dir") == "rtl", "rtl")
        self.page.click(self.driver.find_element(By.CSS_SELECTOR, ".modal-actions button.primary"))
        self.page.wait(lambda: not self.driver.find_elements(By.CSS_SELECTOR, ".modal"),
                       "the dialog to close")

    def composer(self):
        return self.driver.find_element(By.CSS_SELECTOR, ".composer textarea")

    def shown(self):
        return self.page.text(".log-foot > span")

    def listed(self):
        return int(self.shown().split(" ")[1])

    def drawn_texts(self, count):
        # Under load the page may draw only a few frames a second.
        self.driver.set_script_timeout(120)
        try:
            numbered = self.driver.execute_async_script(DRAWN_ROW_TEXTS, count)
        finally:
            self.driver.set_script_timeout(page.desktop.WAIT)
        seqs = [seq for seq, _ in numbered]
        self.assertEqual(len(set(seqs)), len(seqs), "every row seen once")
        return [text for _, text in numbered]

    def centre(self, element):
        return self.js("const b = arguments[0].getBoundingClientRect();"
                       "return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];",
                       element)

    # Pointer actions go to the centre of an element as the page lays it out at that moment.

    def menu(self, element, item):
        actions = ActionBuilder(self.driver)
        actions.pointer_action.move_to_location(*self.centre(element))
        actions.pointer_action.context_click()
        actions.perform()
        self.page.wait(lambda: self.driver.find_elements(By.CSS_SELECTOR, ".ctx-menu"), "the menu")
        self.page.press(item, ".ctx-menu")
        self.page.wait(lambda: not self.driver.find_elements(By.CSS_SELECTOR, ".ctx-menu"),
                       "the menu to close")

    def drag(self, start, end):
        (x0, y0), (x1, y1) = self.centre(start), self.centre(end)
        actions = ActionBuilder(self.driver)
        pointer = actions.pointer_action
        pointer.move_to_location(x0, y0)
        pointer.pointer_down()
        for step in range(1, 6):
            pointer.move_to_location(x0 + (x1 - x0) * step // 5, y0 + (y1 - y0) * step // 5)
        pointer.pointer_up()
        actions.perform()

    def ctrl_c(self):
        ActionChains(self.driver).key_down(Keys.CONTROL).send_keys("c").key_up(Keys.CONTROL).perform()

    def empty_composer(self):
        """Done before a selection is made: a click into the composer ends it."""
        area = self.composer()
        self.page.type_into(area, "")
        self.page.wait(lambda: area.get_attribute("value") == "", "the composer emptied")

    def pasted(self, copy):
        """What the clipboard holds after copy() ran, pasted into the composer emptied before."""
        copy()
        area = self.composer()
        area.click()
        area.send_keys(Keys.CONTROL, "v")
        return self.page.wait(lambda: area.get_attribute("value") or None, "the paste")

    def some_row(self):
        """A row wholly in sight (the log also draws a few above and below)."""
        return self.page.wait(lambda: self.js("""
          const view = document.querySelector('.rows').getBoundingClientRect();
          return [...document.querySelectorAll('.rows .frame')].find((r) => {
            const box = r.getBoundingClientRect();
            return box.top >= view.top + 10 && box.bottom <= view.bottom - 10;
          });"""), "a row in sight")

    # --- scenarios ---

    def test_select_all_copies_every_row_as_shown_and_a_mouse_selection_what_it_covers(self):
        burst = self.peer(UDP_BURST)
        local = self.udp_tab(burst)
        self.view("All")
        # One sent row among the received, for the filter.
        self.send("ASCII", "hello")
        self.page.wait(lambda: self.page.rows() and self.page.rows()[-1]["dir"] == "tx",
                       "the sent row")
        burst.ask(f"{local} 0 300")
        try:
            self.page.wait(lambda: "RX 300 pkts" in self.shown(), "all 300 datagrams")
        except TimeoutError:
            raise AssertionError(f"the log shows {self.shown()!r}")
        listed = self.listed()
        drawn = len(self.driver.find_elements(By.CSS_SELECTOR, ".rows .frame"))
        self.assertLess(drawn, listed, "the log draws only the rows in sight")

        # Select all, then Copy from the menu: every row, time and peer columns included.
        self.empty_composer()
        self.menu(self.some_row(), "Select all")
        copied = self.pasted(lambda: self.menu(self.some_row(), "Copy"))
        rows = self.drawn_texts(listed)
        self.assertEqual(len(rows), listed)
        self.assertEqual(len([r for r in rows if "\nTX\n" in r and "hello" in r]), 1)
        self.assertEqual([r.split("    ")[1].split("\n")[0] for r in rows if "    n0" in r],
                         [f"n{n:06d}" for n in range(300)])
        self.assertEqual(copied, "".join(rows))

        # Another view (HEX, no time column, sent rows hidden), then Select all and Ctrl+C.
        self.view("HEX", time=False, tx=False)
        self.page.wait(lambda: self.listed() == listed - 1, "the sent row hidden")
        self.empty_composer()
        self.menu(self.some_row(), "Select all")
        copied = self.pasted(self.ctrl_c)
        rows = self.drawn_texts(listed - 1)
        self.assertEqual(len(rows), listed - 1)
        self.assertIn(f"RX\n6e 30 30 30 30 30 30\n127.0.0.1:{burst.port}\n", rows)
        self.assertEqual(copied, "".join(rows))

        # A mouse selection after Select all copies just what it covers. The log showed every row
        # while its texts were read, so it was at its end, and is there again with its height.
        self.page.wait(lambda: self.js(
            "const r = document.querySelector('.rows');"
            "return r.scrollTop > 0 && r.scrollTop + r.clientHeight >= r.scrollHeight - 2"),
            "the log back at its end")
        self.js("document.querySelector('.rows').scrollTop = 0")
        self.page.wait(lambda: self.js(
            "return document.querySelector('.rows .rows-spacer')?.style.height === '0px'"),
            "the top row")
        self.empty_composer()
        bodies = self.driver.find_elements(By.CSS_SELECTOR, ".rows .frame .body")
        self.menu(bodies[0], "Select all")
        # A press on the selected rows would drag them: a click ends that selection first.
        self.drag(bodies[5], bodies[5])
        self.page.wait(lambda: self.js("return getSelection().isCollapsed"), "the selection ended")
        self.drag(bodies[1], bodies[3])
        selected = self.page.wait(lambda: self.js(
            "const s = getSelection().toString(); return s.length < 200 && s"), "the mouse selection")
        self.assertIn("6e 30 30 30 30 30 32", selected)
        self.assertNotIn("6e 30 30 30 30 30 35", selected)
        self.assertEqual(self.pasted(self.ctrl_c), selected)
        self.desk.screenshot("traffic-log-copy.png")

    def test_wrapped_lines_break_between_bytes_and_at_spaces(self):
        echo = self.peer(UDP_ECHO)
        self.udp_tab(echo)
        self.view("HEX", peer=False)
        self.send("HEX", HEX_BYTES)
        self.send("ASCII", WORDS)
        self.send("ASCII", UNBROKEN)
        # Counted in the log's footer, not among the drawn rows: a few wrapped rows fill the
        # view, and only the rows in view are drawn.
        self.page.wait(lambda: "RX 3 pkts" in self.shown() and "TX 3 pkts" in self.shown(),
                       "the three sent rows and their echoes")
        self.page.wait(lambda: [r for r in self.page.rows() if r["dir"] == "tx"], "a sent row")
        # Every frame shows as text but the hex one, whatever width the log has.
        self.press_pressed("ASCII", True, ".inspector .segment[aria-label=Display]")
        self.addCleanup(self.js, "document.querySelector('.rows').style.width = ''")
        for width in (300, 307, 314, 321):
            with self.subTest(width=width):
                self.js("document.querySelector('.rows').style.width = arguments[0] + 'px'", width)
                for mode in ("HEX", "ASCII"):
                    self.press_pressed(mode, True, ".inspector .segment[aria-label=Display]")
                    for body in self.driver.find_elements(By.CSS_SELECTOR, ".rows .frame.tx .body"):
                        text = body.text
                        starts = self.js(LINE_STARTS, body)
                        self.assertGreater(len(starts), 1, f"{text[:20]!r} wraps")
                        if mode == "HEX":
                            self.assertEqual([i for i in starts if i % 3], [], "a byte broken")
                        elif text == WORDS:
                            self.assertEqual([i for i in starts if i and text[i - 1] != " "], [],
                                             "a word broken")
                    # An unbroken run still wraps inside the body column: nothing sticks out.
                    self.assertLessEqual(
                        self.js("const r = document.querySelector('.rows');"
                                "return r.scrollWidth - r.clientWidth"), 0)
        self.desk.screenshot("traffic-log-wrapping.png")

    def test_a_log_at_its_newest_row_stays_there_as_it_narrows_and_widens(self):
        echo = self.peer(UDP_ECHO)
        self.udp_tab(echo)
        self.view("ASCII", peer=False)
        for n in range(6):
            self.send("ASCII", f"{n} {WORDS}")
        self.page.wait(lambda: "RX 6 pkts" in self.shown() and "TX 6 pkts" in self.shown(),
                       "the six sent rows and their echoes")
        newest = self.js("return Math.max(...[...document.querySelectorAll('.rows .frame')]"
                         ".map((f) => Number(f.dataset.seq)));")
        self.page.wait(lambda: self.js(AT_NEWEST_ROW, newest), "the log at its newest row")
        self.addCleanup(self.js, "document.querySelector('.rows').style.width = ''")
        # Narrower, the wrapped rows grow taller; wider, shorter: no frame comes to move the view.
        # Another language lays the rows out anew, and as they grow shorter the engine pulls the
        # offset back before the log has drawn them: that leaves the log at its end all the same.
        for language in ("en", "ar"):
            if language == "ar":
                self.speak_arabic_in_place()
                self.page.wait(lambda: self.js(AT_NEWEST_ROW, newest),
                               "the log at its newest row in Arabic")
            for width in (320, 240, 520):
                with self.subTest(language=language, width=width):
                    self.js("document.querySelector('.rows').style.width = arguments[0] + 'px'",
                            width)
                    self.page.wait(lambda: self.js(AT_NEWEST_ROW, newest),
                                   f"the log at its newest row {width} px wide")

    def test_unwrapped_text_stands_on_one_line_and_json_keeps_its_lines(self):
        echo = self.peer(UDP_ECHO)
        self.udp_tab(echo)
        self.view("ASCII", wrap=False)
        self.send("ASCII", "first line\nsecond line\n")
        self.send("ASCII", "ok")
        self.send("ASCII", '{"a": 1, "b": [2, 3]}')
        self.page.wait(lambda: "RX 3 pkts" in self.shown() and "TX 3 pkts" in self.shown(),
                       "the three sent rows and their echoes")
        rows = """
          return [...document.querySelectorAll('.rows .frame.tx')].map((f) => {
            const body = f.querySelector('.body');
            return { text: body.textContent, json: body.classList.contains('json'),
                     row: f.getBoundingClientRect().height, body: body.getBoundingClientRect() };
          });"""
        for language in ("en", "ar"):
            if language == "ar":
                self.speak_arabic_in_place()
            with self.subTest(language=language):
                found = self.page.wait(lambda: (lambda r: r if len(r) == 3 else None)(self.js(rows)),
                                       "the three sent rows")
                # Frames keep no order across sends; each is known by what it holds.
                text = next(r for r in found if "first line" in r["text"])
                short = next(r for r in found if r["text"] == "ok")
                json = next(r for r in found if r["json"])
                body = next(b for b in self.driver.find_elements(By.CSS_SELECTOR, ".rows .frame.tx .body")
                            if "first line" in b.get_attribute("textContent"))
                self.assertEqual(len(self.js(LINE_STARTS, body)), 1, "the text on one line")
                # As tall as a row of one short word, its body wholly inside it.
                self.assertAlmostEqual(text["row"], short["row"], delta=0.5)
                self.assertAlmostEqual(text["body"]["height"], short["body"]["height"], delta=0.5)
                self.assertGreater(json["row"], 3 * short["row"], "the JSON on its own lines")
        self.desk.screenshot("traffic-log-nowrap-lines.png")

    def test_a_flood_of_rows_to_measure_is_drawn_in_place_with_no_layout_in_its_frames(self):
        burst = self.peer(MIXED_BURST)
        local = self.udp_tab(burst)
        self.view("ASCII", peer=False)
        self.js(LAYOUT_READS_IN_FRAMES)
        self.addCleanup(self.js, "window.__layoutReads?.undo()")
        count = 160
        burst.ask(f"{local} {count}")
        self.page.wait(lambda: f"RX {count} pkts" in self.shown(), "every datagram listed")
        newest = self.js("return Math.max(...[...document.querySelectorAll('.rows .frame')]"
                         ".map((f) => Number(f.dataset.seq)));")
        self.page.wait(lambda: self.js(AT_NEWEST_ROW, newest), "the log at its newest row")
        self.page.wait(lambda: self.js(ROWS_FILL_THE_VIEW), "the rows filling the view in turn")
        self.page.screenshot("traffic-log-flood-measured-rows.png")
        reads = self.js("return window.__layoutReads.reads.slice(0, 10);")
        self.assertEqual(reads, [], "the layout read or written inside an animation frame")

    def test_right_to_left_unwrapped_rows_keep_time_direction_and_peer_in_view(self):
        echo = self.peer(UDP_ECHO)
        self.udp_tab(echo)
        self.view("All", wrap=False)
        self.send("ASCII", WORDS + " " + UNBROKEN)
        self.page.wait(lambda: len([r for r in self.page.rows() if r["dir"] == "rx"]) == 1,
                       "the echoed row")

        self.speak_arabic_in_place()

        boxes = self.js("""
          const rows = document.querySelector('.rows').getBoundingClientRect();
          const box = (e) => { const r = e.getBoundingClientRect(); return [r.left, r.right]; };
          return { rows: [rows.left, rows.right], frames: [...document.querySelectorAll('.rows .frame')]
            .filter((f) => f.classList.contains('tx') || f.classList.contains('rx'))
            .map((f) => ({ ts: box(f.querySelector('.ts')), dir: box(f.querySelector('.dir')),
              body: box(f.querySelector('.body')), peer: box(f.querySelector('.peer')),
              direction: getComputedStyle(f.querySelector('.body')).direction,
              scrollLeft: f.querySelector('.body').scrollLeft })) };""")
        left, right = boxes["rows"]
        self.assertEqual(len(boxes["frames"]), 2)
        for frame in boxes["frames"]:
            for cell in ("ts", "dir", "peer"):
                self.assertGreaterEqual(frame[cell][0], left - 0.5, f"{cell} within the log")
                self.assertLessEqual(frame[cell][1], right + 0.5, f"{cell} within the log")
            # Left to right: time, direction, body, peer; the body starts at its beginning.
            self.assertLessEqual(frame["ts"][1], frame["dir"][0])
            self.assertLessEqual(frame["dir"][1], frame["body"][0])
            self.assertLessEqual(frame["body"][1], frame["peer"][0])
            self.assertEqual(frame["direction"], "ltr")
            self.assertEqual(frame["scrollLeft"], 0)
        self.desk.screenshot("traffic-log-rtl-nowrap.png")


if __name__ == "__main__":
    unittest.main()
