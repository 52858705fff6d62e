"""Closing the window as a user does keeps what the page had not yet written to its storage."""

import ctypes
import json
import os
import shutil
import tempfile
import unittest

import desktop
import page
from test_session_view import UDP_BURST, Peer, free_udp_port


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    # Xlib reads a whole XEvent, which is 24 longs whatever its kind.
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def ask_window_to_close(display, window):
    """What a window manager sends when the user closes a window: WM_DELETE_WINDOW, which GTK
    turns into the window's delete event. Xvfb has no window manager, so the test sends it."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    connection = x11.XOpenDisplay(display.encode())
    if not connection:
        raise RuntimeError(f"cannot open display {display}")
    try:
        event = XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window
        event.xclient.message_type = x11.XInternAtom(connection, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(connection, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        if not x11.XSendEvent(connection, window, 0, 0, ctypes.byref(event)):
            raise RuntimeError("the close request was not sent")
        x11.XFlush(connection)
    finally:
        x11.XCloseDisplay(connection)


class WindowCloseTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tarnwick-close-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.peer = Peer(UDP_BURST)
        self.addCleanup(self.peer.stop)

    def window(self):
        desk = desktop.Desktop(root=self.root)
        self.addCleanup(desk.stop)
        p = page.Page(desk)
        p.speak_english()
        return desk, p

    @staticmethod
    def stored(p):
        kept = p.js("return localStorage.getItem('quillmoor.sends')")
        return [entry["payload"] for entry in json.loads(kept or "[]")]

    @staticmethod
    def newest_shown(p):
        return p.js("return document.querySelector('.history-item .line')?.textContent ?? null")

    def test_closing_the_window_keeps_the_history_the_page_had_not_yet_written(self):
        desk, p = self.window()
        p.open_tab("UDP")
        local = free_udp_port()
        p.set_field("Local port", str(local))
        p.set_field("Remote port", str(self.peer.port))
        p.connect()
        # Found first, so the close follows the last look at the storage at once.
        window = int(desk.top_window(), 16)
        program = os.pidfd_open(desk.app_pid)
        self.addCleanup(os.close, program)

        # The history is written at most once a second: a line received right after a written
        # one waits in the page for the next write, which the close must bring forward. On a slow
        # machine the write may come before the test looks; then the next line is tried.
        self.peer.ask(f"{local} 1 1")
        p.wait(lambda: "n000001" in self.stored(p), "the first line written")
        for n in range(2, 12):
            line = f"n{n:06d}"
            self.peer.ask(f"{local} {n} 1")
            p.wait(lambda: self.newest_shown(p) == line, f"{line} in the history")
            if line not in self.stored(p):
                break
            # Written already: the next line comes right after this write.
        last = line

        ask_window_to_close(desk.env["DISPLAY"], window)
        self.assertTrue(desktop._ended(program, desktop.WAIT), "the program did not end")
        desk.stop()

        desk, p = self.window()
        self.assertIn(last, self.stored(p))


if __name__ == "__main__":
    unittest.main()
