"""The serial session end to end through tarnwick-harness, on a kernel pty pair."""

import os
import sys
import tempfile
import time
import tty
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "harness"))
from harness_client import Harness, isolated_env  # noqa: E402

HARNESS = None


class SerialThroughHarness(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.TemporaryDirectory()
        self.addCleanup(self.root.cleanup)
        self.h = Harness(HARNESS, env=isolated_env(self.root.name))
        self.addCleanup(self.h.kill)
        self.master, slave = os.openpty()
        tty.setraw(slave)
        self.path = os.ttyname(slave)
        os.close(slave)
        self.addCleanup(self.close_master)

    def close_master(self):
        if self.master is not None:
            os.close(self.master)
            self.master = None

    def frames(self):
        return [{k: v for k, v in e["payload"].items() if k not in ("ts", "session_id")}
                for e in self.h.events if e["event"] == "session://frame"]

    def states(self):
        return [(e["payload"]["state"], e["payload"]["message"])
                for e in self.h.events if e["event"] == "session://state"]

    def open(self, session_id, path):
        return self.h.call("session_open", {"request": {"id": session_id, "config": {
            "kind": "serial", "port": path, "baud_rate": 115200, "data_bits": 8,
            "parity": "none", "stop_bits": 2, "flow_control": "none"}}})

    def test_exchange_then_the_other_end_closes(self):
        self.assertEqual(self.open("p", self.path)["ok"], None)
        self.h.wait_event(lambda e: e["event"] == "session://state"
                          and e["payload"]["state"] == "connected")
        self.assertEqual(self.h.call("session_send", {"request": {
            "session_id": "p", "mode": "hex", "payload": "01 03", "append_crc16": True}})["ok"],
            None)
        got = b""
        deadline = time.monotonic() + 5
        while len(got) < 4 and time.monotonic() < deadline:
            got += os.read(self.master, 4 - len(got))
        self.assertEqual(got, b"\x01\x03\x40\x21")
        os.write(self.master, b"\x01\x03\x02\x00\x07")
        self.h.wait_event(lambda e: e["event"] == "session://frame"
                          and e["payload"]["direction"] == "rx")
        # A second session on the held device is refused; the first goes on.
        self.assertEqual(self.open("q", self.path)["ok"], None)
        self.h.wait_event(lambda e: e["event"] == "session://state"
                          and e["payload"]["session_id"] == "q"
                          and e["payload"]["state"] == "error")
        self.close_master()
        # Until the kernel has finished hanging up the line, a read of it fails with EIO rather
        # than reporting the end of input, so the session ends in either way, with its own texts.
        endings = {"disconnected": ("info", "串口已关闭"),
                   "error": ("error", "接收失败: Input/output error (os error 5)")}
        ended = self.h.wait_event(lambda e: e["event"] == "session://state"
                                  and e["payload"]["session_id"] == "p"
                                  and e["payload"]["state"] in endings)
        state = ended["payload"]["state"]
        direction, text = endings[state]
        # Frames and states travel apart: the last frame may come after the last state.
        self.h.wait_event(lambda e: e["event"] == "session://frame"
                          and e["payload"]["text"] == text)
        opened = f"已打开 {self.path} 115200 8N2"
        self.assertEqual([f for f in self.frames()], [
            {"direction": "info", "bytes": [], "text": opened, "peer": self.path},
            {"direction": "tx", "bytes": [1, 3, 0x40, 0x21], "text": None, "peer": self.path},
            {"direction": "rx", "bytes": [1, 3, 2, 0, 7], "text": None, "peer": self.path},
            {"direction": direction, "bytes": [], "text": text, "peer": self.path}])
        self.assertEqual(self.states(), [
            ("connecting", f"正在打开 {self.path}"),
            ("connected", opened),
            ("connecting", f"正在打开 {self.path}"),
            ("error", "打开串口失败: Device or resource busy (os error 16)"),
            (state, text)])


if __name__ == "__main__":
    HARNESS = sys.argv.pop(1)
    unittest.main()
