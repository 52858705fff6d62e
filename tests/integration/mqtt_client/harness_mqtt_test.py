"""The MQTT session through tarnwick-harness (the app's dispatcher) against a real mosquitto."""

import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HARNESS = None
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "harness"))
from harness_client import Harness, isolated_env  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class MqttThroughHarness(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tw-mqtt-harness-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.port = free_port()
        conf = os.path.join(self.dir, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\n"
                    f"log_dest stdout\nlog_type all\npersistence false\n"
                    f"user {pwd.getpwuid(os.getuid()).pw_name}\n")
        self.log = open(os.path.join(self.dir, "mosquitto.log"), "w")
        self.broker = subprocess.Popen(["stdbuf", "-oL", "mosquitto", "-c", conf],
                                       stdout=self.log, stderr=subprocess.STDOUT)
        self.addCleanup(self.stop_broker)
        self.assertTrue(wait_port(self.port), "mosquitto did not start")
        self.h = Harness(HARNESS, env=isolated_env(os.path.join(self.dir, "home")))
        self.addCleanup(self.h.kill)

    def stop_broker(self):
        if self.broker.poll() is None:
            os.kill(self.broker.pid, 15)
            try:
                self.broker.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.kill(self.broker.pid, 9)
                self.broker.wait(timeout=5)
        self.log.close()

    def broker_log(self):
        with open(self.log.name) as f:
            return f.read()

    def tool(self, *args, timeout=10):
        return subprocess.run([args[0], "-h", "127.0.0.1", "-p", str(self.port), *args[1:]],
                              capture_output=True, timeout=timeout)

    def frame(self, text, start=0, timeout=10.0):
        return self.h.wait_event(lambda e: e["event"] == "session://frame"
                                 and e["payload"]["text"] == text, timeout, start)

    def state(self, state, start=0, timeout=10.0):
        return self.h.wait_event(lambda e: e["event"] == "session://state"
                                 and e["payload"]["state"] == state, timeout, start)

    def test_session_serves_the_three_commands_and_refuses_the_others(self):
        config = {"kind": "mqtt", "host": "127.0.0.1", "port": self.port, "client_id": "",
                  "username": "", "password": "", "clean_session": True}
        self.assertEqual(self.h.call("session_open", {"request": {"id": "m1", "config": config}}),
                         {"id": 1, "ok": None})
        where = f"127.0.0.1:{self.port}"
        connected = self.state("connected")["payload"]
        self.assertEqual(connected["message"], "已连接 " + where)
        self.assertEqual(connected["clients"], [])
        self.frame("已连接 " + where)

        answer = self.h.call("mqtt_subscribe",
                             {"request": {"session_id": "m1", "topic": " h/# ", "qos": 1}})
        self.assertIsNone(answer["ok"])
        self.frame("订阅  h/#  QoS 1")
        self.frame("订阅已确认")

        self.assertEqual(self.tool("mosquitto_pub", "-q", "1", "-t", "h/1", "-m", "hi").returncode, 0)
        rx = self.frame("主题 h/1 QoS 1")["payload"]
        self.assertEqual((rx["direction"], rx["bytes"], rx["peer"]), ("rx", [104, 105], "h/1"))

        sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.port), "-t",
                                "out", "-C", "1", "-W", "30", "-i", "watcher"],
                               stdout=subprocess.PIPE)
        self.addCleanup(lambda: sub.poll() is None and os.kill(sub.pid, 9))
        deadline = time.monotonic() + 30  # a busy machine starts mosquitto_sub slowly
        while "Sending SUBACK to watcher" not in self.broker_log():
            self.assertLess(time.monotonic(), deadline, "mosquitto_sub did not subscribe")
            time.sleep(0.05)
        answer = self.h.call("mqtt_publish", {"request": {
            "session_id": "m1", "topic": "out", "qos": 2, "retain": False, "mode": "ascii",
            "payload": "hello"}})
        self.assertIsNone(answer["ok"])
        tx = self.frame("发布 out QoS 2")["payload"]
        self.assertEqual((tx["direction"], tx["bytes"], tx["peer"]), ("tx", list(b"hello"), "out"))
        self.assertEqual(sub.communicate(timeout=30)[0], b"hello\n")

        self.assertEqual(self.h.call("mqtt_subscribe", {"request": {
            "session_id": "m1", "topic": "a/#/b", "qos": 0}})["err"],
            "Failed to send mqtt requests to eventloop")
        self.assertEqual(self.h.call("modbus_read", {"request": {
            "session_id": "m1", "slave": 1, "function": 3, "address": 0, "quantity": 1}})["err"],
            "请使用 MQTT 订阅或发布")
        seen = len(self.h.events)
        self.assertIsNone(self.h.call("session_send", {"request": {
            "session_id": "m1", "mode": "ascii", "payload": "x"}})["ok"])
        self.assertIsNone(self.h.call("mqtt_unsubscribe", {"request": {
            "session_id": "m1", "topic": "h/#", "qos": 9}})["ok"])
        # The Send left no trace: the next frame is the unsubscribe's.
        frame = self.h.wait_event(lambda e: e["event"] == "session://frame", 5, seen)
        self.assertEqual(frame["payload"]["text"], "取消订阅 h/#")

        self.assertIsNone(self.h.call("session_close", {"request": {"session_id": "m1"}})["ok"])
        start = self.h.events.index(self.state("disconnecting"))
        self.assertEqual(self.state("disconnected", start)["payload"]["message"], "已断开")
        status, left = self.h.close()
        self.assertEqual((status, left), (0, []))


if __name__ == "__main__":
    HARNESS = sys.argv.pop(1)
    unittest.main()
