"""The TCP client session end to end through tarnwick-harness, against peers on 127.0.0.1."""

import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "harness"))
from harness_client import Harness, isolated_env, refusing_port  # noqa: E402

HARNESS = None
TS = re.compile(r"^([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]\.[0-9]{3}$")


class Peer:
    """peer.py in one of its modes, stopped by its pid."""

    def __init__(self, *args):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "peer.py"), *args],
            stdout=subprocess.PIPE)
        self.port = int(self.proc.stdout.readline())

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, 15)
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


def state(message, name):
    return {"session_id": "s1", "state": name, "message": message, "clients": [],
            "listen_addr": None}


class TcpClientThroughHarness(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.TemporaryDirectory()
        self.addCleanup(self.root.cleanup)
        self.h = Harness(HARNESS, env=isolated_env(self.root.name))
        self.addCleanup(self.h.kill)

    def peer(self, *args):
        p = Peer(*args)
        self.addCleanup(p.stop)
        return p

    def open(self, port, host="127.0.0.1"):
        answer = self.h.call("session_open", {"request": {
            "id": "s1", "config": {"kind": "tcp_client", "host": host, "port": port}}})
        self.assertEqual(answer.get("ok", answer), None)

    def call(self, cmd, request, timeout=10.0):
        return self.h.call(cmd, {"request": request}, timeout=timeout)

    def payloads(self, event):
        return [e["payload"] for e in self.h.events if e["event"] == event]

    def wait_state(self, name, timeout=10.0):
        return self.h.wait_event(
            lambda e: e["event"] == "session://state" and e["payload"]["state"] == name,
            timeout=timeout)

    def frames(self):
        frames = self.payloads("session://frame")
        for f in frames:
            self.assertRegex(f["ts"], TS)
            self.assertEqual(f["session_id"], "s1")
        return [{k: v for k, v in f.items() if k not in ("ts", "session_id")} for f in frames]

    def test_echo_then_close(self):
        peer = self.peer("echo")
        addr = f"127.0.0.1:{peer.port}"
        self.open(peer.port)
        self.wait_state("connected")
        self.assertEqual(self.call("session_send", {
            "session_id": "s1", "mode": "hex", "payload": "01 03", "append_crc16": True}),
            {"id": 2, "ok": None})
        self.h.wait_event(lambda e: e["event"] == "session://frame"
                          and e["payload"]["direction"] == "rx")
        self.assertEqual(self.call("session_close", {"session_id": "s1"}),
                         {"id": 3, "ok": None})
        self.wait_state("disconnected")
        self.assertEqual(self.payloads("session://state"), [
            state(f"正在连接 {addr}", "connecting"),
            state(f"已连接 {addr}", "connected"),
            state("正在断开", "disconnecting"),
            state("已断开", "disconnected")])
        self.assertEqual(self.frames(), [
            {"direction": "info", "bytes": [], "text": f"已连接 {addr}", "peer": addr},
            {"direction": "tx", "bytes": [1, 3, 0x40, 0x21], "text": None, "peer": addr},
            {"direction": "rx", "bytes": [1, 3, 0x40, 0x21], "text": None, "peer": addr}])
        # The session has ended; its id is known but no longer connected. The entry turns so a
        # moment after the last state event, when the task lets go of its command channel; until
        # then a Close is still accepted (and changes nothing).
        self.assertEqual(self.wait_not_connected("s1"), "会话未连接")

    def wait_not_connected(self, session_id, timeout=5.0):
        deadline = time.monotonic() + timeout
        while True:
            answer = self.call("session_close", {"session_id": session_id})
            if "err" in answer or time.monotonic() > deadline:
                return answer.get("err", answer)
            self.assertEqual(answer.get("ok", answer), None)
            time.sleep(0.02)

    def test_peer_sends_then_closes(self):
        peer = self.peer("send_close", "5")
        addr = f"127.0.0.1:{peer.port}"
        self.open(peer.port)
        self.wait_state("disconnected")
        self.h.wait_event(lambda e: e["event"] == "session://frame"
                          and e["payload"]["text"] == "对端已关闭连接")
        self.assertEqual(self.payloads("session://state"), [
            state(f"正在连接 {addr}", "connecting"),
            state(f"已连接 {addr}", "connected"),
            state("已断开", "disconnected")])
        self.assertEqual(self.frames(), [
            {"direction": "info", "bytes": [], "text": f"已连接 {addr}", "peer": addr},
            {"direction": "rx", "bytes": [0, 1, 2, 3, 4], "text": None, "peer": addr},
            {"direction": "info", "bytes": [], "text": "对端已关闭连接", "peer": addr}])

    def test_refused(self):
        held = refusing_port()
        self.addCleanup(held.close)
        port = held.getsockname()[1]
        self.open(port)
        self.wait_state("error")
        self.assertEqual(self.payloads("session://state"), [
            state(f"正在连接 127.0.0.1:{port}", "connecting"),
            state("连接失败: Connection refused (os error 111)", "error")])
        self.assertEqual(self.frames(), [])

    def test_hanging_connect_times_out(self):
        peer = self.peer("full_backlog")
        start = time.monotonic()
        self.open(peer.port)
        self.wait_state("error", timeout=60)  # only stops a hung test
        elapsed = time.monotonic() - start
        self.assertEqual(self.payloads("session://state")[-1], state("连接超时", "error"))
        self.assertGreaterEqual(elapsed, 4.9)

    def test_close_mid_stream_and_exit_with_a_live_session(self):
        peer = self.peer("flood")
        self.open(peer.port)
        self.h.wait_event(lambda e: e["event"] == "session://frame"
                          and e["payload"]["direction"] == "rx")
        self.assertEqual(self.call("session_close", {"session_id": "s1"}),
                         {"id": 2, "ok": None})
        self.wait_state("disconnected")
        names = [p["state"] for p in self.payloads("session://state")]
        self.assertEqual(names, ["connecting", "connected", "disconnecting", "disconnected"])
        # A second session stays open while the input ends: the harness still exits cleanly.
        other = self.peer("hold")
        self.assertEqual(self.h.call("session_open", {"request": {
            "id": "s2", "config": {"kind": "tcp_client", "host": "127.0.0.1",
                                   "port": other.port}}})["ok"], None)
        self.h.wait_event(lambda e: e["event"] == "session://state"
                          and e["payload"]["session_id"] == "s2"
                          and e["payload"]["state"] == "connected")
        status, _ = self.h.close()
        self.assertEqual(status, 0)

    def test_unserved_command_and_unknown_session(self):
        peer = self.peer("echo")
        self.open(peer.port)
        self.wait_state("connected")
        self.assertEqual(self.call("modbus_read", {
            "session_id": "s1", "slave": 1, "function": 3, "address": 0, "quantity": 1}),
            {"id": 2, "err": "当前会话不支持该操作"})
        self.assertEqual(self.call("session_send", {
            "session_id": "nobody", "mode": "hex", "payload": "zz"}),
            {"id": 3, "err": "HEX 中有无法识别的字符: z"})
        self.assertEqual(self.call("session_send", {
            "session_id": "nobody", "mode": "hex", "payload": "00"}),
            {"id": 4, "err": "会话不存在"})
        self.assertEqual(self.h.call("session_open", {"request": {
            "id": "s1", "config": {"kind": "tcp_client", "host": "127.0.0.1",
                                   "port": peer.port}}}),
            {"id": 5, "err": "会话仍在运行"})


if __name__ == "__main__":
    HARNESS = sys.argv.pop(1)
    unittest.main()
