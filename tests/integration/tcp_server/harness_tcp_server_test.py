"""The TCP server session end to end through tarnwick-harness, with clients on 127.0.0.1."""

import os
import socket
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "harness"))
from harness_client import Harness, isolated_env  # noqa: E402

HARNESS = None


class TcpServerThroughHarness(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.TemporaryDirectory()
        self.addCleanup(self.root.cleanup)
        self.h = Harness(HARNESS, env=isolated_env(self.root.name))
        self.addCleanup(self.h.kill)

    def call(self, cmd, request):
        return self.h.call(cmd, {"request": request})

    def states(self):
        return [e["payload"] for e in self.h.events if e["event"] == "session://state"]

    def wait_state(self, predicate):
        return self.h.wait_event(
            lambda e: e["event"] == "session://state" and predicate(e["payload"]))["payload"]

    def wait_frame(self, predicate):
        return self.h.wait_event(
            lambda e: e["event"] == "session://frame" and predicate(e["payload"]))["payload"]

    def client(self, port):
        c = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.addCleanup(c.close)
        return c

    def test_clients_sends_and_stop_as_the_page_sees_them(self):
        answer = self.call("session_open", {
            "id": "srv", "config": {"kind": "tcp_server", "bind_host": "127.0.0.1", "port": 0}})
        self.assertEqual(answer["ok"], None)
        listening = self.wait_state(lambda s: s["state"] == "connected")
        listen_addr = listening["listen_addr"]
        port = int(listen_addr.rsplit(":", 1)[1])
        self.assertEqual(self.states()[0], {
            "session_id": "srv", "state": "connecting", "message": "正在监听 127.0.0.1:0",
            "clients": [], "listen_addr": None})
        self.assertEqual(listening["message"], f"正在监听 {listen_addr}")

        first = self.client(port)
        self.wait_state(lambda s: len(s["clients"]) == 1)
        second = self.client(port)
        both = self.wait_state(lambda s: len(s["clients"]) == 2)
        peers = ["127.0.0.1:%d" % c.getsockname()[1] for c in (first, second)]
        self.assertEqual(both["clients"], [{"id": "c1", "peer": peers[0]},
                                           {"id": "c2", "peer": peers[1]}])
        self.assertEqual(both["listen_addr"], listen_addr)

        self.assertEqual(self.call("session_send", {
            "session_id": "srv", "mode": "ascii", "payload": "hi", "target": "c2"})["ok"], None)
        self.assertEqual(second.recv(2), b"hi")
        tx = self.wait_frame(lambda f: f["direction"] == "tx")
        self.assertEqual((tx["bytes"], tx["text"], tx["peer"]), ([104, 105], "c2", "c2"))

        first.sendall(b"\x00\xff")
        rx = self.wait_frame(lambda f: f["direction"] == "rx")
        self.assertEqual((rx["bytes"], rx["text"], rx["peer"]), ([0, 255], None, peers[0]))

        self.assertEqual(self.call("session_send", {
            "session_id": "srv", "mode": "ascii", "payload": "x", "target": "ALL"})["ok"], None)
        nobody = self.wait_frame(lambda f: f["direction"] == "error")
        self.assertEqual((nobody["bytes"], nobody["text"], nobody["peer"]),
                         ([], "没有可发送的客户端", "ALL"))
        self.assertEqual(self.call("modbus_write", {
            "session_id": "srv", "slave": 1, "function": 6, "address": 0, "registers": [1]}),
            {"id": 4, "err": "当前会话不支持该操作"})

        self.assertEqual(self.call("session_close", {"session_id": "srv"})["ok"], None)
        self.wait_state(lambda s: s["state"] == "disconnected")
        self.assertEqual(self.states()[-2:], [
            {"session_id": "srv", "state": "disconnecting", "message": "正在停止监听",
             "clients": [], "listen_addr": listen_addr},
            {"session_id": "srv", "state": "disconnected", "message": "已停止监听",
             "clients": [], "listen_addr": None}])
        first.settimeout(5)
        self.assertEqual(first.recv(1), b"")
        status, _ = self.h.close()
        self.assertEqual(status, 0)
        # Nothing after the stop shows the server as listening again.
        self.assertEqual(self.states()[-1]["state"], "disconnected")


if __name__ == "__main__":
    HARNESS = sys.argv.pop(1)
    unittest.main()
