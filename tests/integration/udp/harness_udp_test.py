"""The UDP session end to end through tarnwick-harness, with peers on 127.0.0.1."""

import os
import socket
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "harness"))
from harness_client import Harness, isolated_env  # noqa: E402

HARNESS = None


class UdpThroughHarness(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.TemporaryDirectory()
        self.addCleanup(self.root.cleanup)
        self.h = Harness(HARNESS, env=isolated_env(self.root.name))
        self.addCleanup(self.h.kill)

    def peer(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        s.settimeout(5)
        self.addCleanup(s.close)
        return s

    def frames(self):
        return [{k: v for k, v in e["payload"].items() if k not in ("ts", "session_id")}
                for e in self.h.events if e["event"] == "session://frame"]

    def test_datagrams_both_ways_and_close(self):
        remote = self.peer()
        other = self.peer()
        remote_text = "127.0.0.1:%d" % remote.getsockname()[1]
        self.assertEqual(self.h.call("session_open", {"request": {"id": "u", "config": {
            "kind": "udp", "bind_host": "127.0.0.1", "bind_port": 0,
            "remote_host": "127.0.0.1", "remote_port": remote.getsockname()[1]}}})["ok"], None)
        bound = self.h.wait_event(lambda e: e["event"] == "session://state"
                                  and e["payload"]["state"] == "connected")["payload"]
        local_text = bound["listen_addr"]
        local_port = int(local_text.rsplit(":", 1)[1])
        bound_text = f"已绑定 {local_text}，发往 {remote_text}"
        self.assertEqual(bound["message"], bound_text)

        self.assertEqual(self.h.call("session_send", {"request": {
            "session_id": "u", "mode": "hex", "payload": "01 02"}})["ok"], None)
        data, source = remote.recvfrom(100)
        self.assertEqual((data, source[1]), (b"\x01\x02", local_port))
        other.sendto(b"", ("127.0.0.1", local_port))
        other_text = "127.0.0.1:%d" % other.getsockname()[1]
        self.h.wait_event(lambda e: e["event"] == "session://frame"
                          and e["payload"]["direction"] == "rx")

        self.assertEqual(self.h.call("session_close", {"request": {"session_id": "u"}})["ok"],
                         None)
        self.h.wait_event(lambda e: e["event"] == "session://state"
                          and e["payload"]["state"] == "disconnected")
        self.assertEqual(self.frames(), [
            {"direction": "info", "bytes": [], "text": bound_text, "peer": None},
            {"direction": "tx", "bytes": [1, 2], "text": None, "peer": remote_text},
            {"direction": "rx", "bytes": [], "text": None, "peer": other_text}])
        states = [e["payload"] for e in self.h.events if e["event"] == "session://state"]
        self.assertEqual([(s["state"], s["message"], s["listen_addr"]) for s in states], [
            ("connecting", "正在绑定 127.0.0.1:0", None),
            ("connected", bound_text, local_text),
            ("disconnecting", "正在关闭", local_text),
            ("disconnected", "已关闭", None)])


if __name__ == "__main__":
    HARNESS = sys.argv.pop(1)
    unittest.main()
