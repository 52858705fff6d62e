"""The program's own memory while a session's traffic flows to the page: what has been handed to
the page must not stay behind in the program."""

import socket
import time
import unittest

from selenium.webdriver.common.by import By

import page
from test_session_view import free_udp_port

FRAMES = 20000
SIZE = 2000
# Frames sent before the program's level is taken: the allocator's first arenas and the page's
# own start are behind it by then.
WARM_UP = 1000
# A program that keeps each event's text grows by about 7 KB a frame here, some 140 MB; one that
# keeps nothing moves by a few MB of allocator slack.
GROWTH_LIMIT_MB = 40
# Datagrams sent ahead of what the page has taken: few enough for the socket's buffer and the
# session's channel of 256, so that every frame reaches the page rather than a count of dropped
# ones.
AHEAD = 128

COUNT_FRAMES = """
window.__taken = 0;
window.__TARNWICK__.listen('session://frame', (e) => {
  const f = e.payload;
  if (f.direction === 'rx') window.__taken++;
  const m = /^接收过快，已丢弃 (\\d+) 帧$/.exec(f.text || '');
  if (m) window.__taken += Number(m[1]);
});
"""


def anonymous_kib(pid):
    """The process's resident anonymous memory: its heap, free of the shared libraries' pages
    that other programs of the same engine move."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    raise AssertionError(f"no RssAnon for {pid}")


def datagram(n):
    head = f"frame {n:08d} ".encode()
    return (head + bytes(32 + (i % 95) for i in range(SIZE)))[:SIZE]


class ProgramMemoryTest(page.WindowTest):
    def setUp(self):
        self.addCleanup(self.page.close_tabs)
        self.page.speak_english()
        self.sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(self.sender.close)
        self.sender.bind(("127.0.0.1", 0))

    def send(self, target, first, last):
        """Sends frames first..last-1, each once the page is near enough to it."""
        sent = first
        deadline = time.monotonic() + 300
        progress, seen = time.monotonic(), None
        while time.monotonic() < deadline:
            taken = self.page.js("return window.__taken;")
            if taken >= last:
                return
            if taken != seen:
                progress, seen = time.monotonic(), taken
            elif time.monotonic() - progress > 2:
                # Lost before the session read it, without a count: sent anew.
                sent = taken
            while sent < min(last, taken + AHEAD):
                self.sender.sendto(datagram(sent), target)
                sent += 1
            time.sleep(0.002)
        raise AssertionError(f"the page took {seen} of {last} frames")

    def test_frames_handed_to_the_page_do_not_stay_in_the_program(self):
        self.page.open_tab("UDP")
        local = free_udp_port()
        self.page.set_field("Local port", str(local))
        self.page.set_field("Remote port", str(self.sender.getsockname()[1]))
        self.page.connect()
        self.page.js(COUNT_FRAMES)
        # Shown behind another tab, the frames cost the page no drawing, so they come quickly; the
        # program hands them over all the same.
        self.page.open_tab("UDP")
        target = ("127.0.0.1", local)

        self.send(target, 0, WARM_UP)
        before = anonymous_kib(self.desk.app_pid)
        self.send(target, WARM_UP, FRAMES)
        grown_mb = (anonymous_kib(self.desk.app_pid) - before) / 1024
        self.assertLess(grown_mb, GROWTH_LIMIT_MB,
                        f"the program grew by {grown_mb:.0f} MiB over "
                        f"{FRAMES - WARM_UP} frames of {SIZE} bytes")
        # The frames were shown, not only counted: the tab's log holds its newest ones.
        self.page.click(self.driver.find_elements(By.CSS_SELECTOR, ".tab")[0])
        self.page.wait_row(lambda r: f"frame {FRAMES - 1:08d}" in r["body"], "the last frame")


if __name__ == "__main__":
    unittest.main()
