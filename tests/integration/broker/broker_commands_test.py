"""The three broker commands through the headless harness, the broker kept on 127.0.0.1.

Usage: broker_commands_test.py PATH_TO_HARNESS
"""

import os
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "harness"))
from harness_client import Harness  # noqa: E402

HARNESS = None
STOPPED = {"running": False, "port": 0, "addresses": []}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class BrokerCommandsTest(unittest.TestCase):
    def setUp(self):
        config = tempfile.TemporaryDirectory()
        self.addCleanup(config.cleanup)
        env = dict(os.environ, XDG_CONFIG_HOME=config.name, TARNWICK_HARNESS_BROKER_BIND="127.0.0.1")
        self.h = Harness(HARNESS, env=env)
        self.addCleanup(self.h.kill)

    def ok(self, cmd, args=None):
        answer = self.h.call(cmd, args)
        self.assertIn("ok", answer, answer)
        return answer["ok"]

    def err(self, cmd, args=None, args_text=None):
        answer = self.h.call(cmd, args, args_text)
        self.assertIn("err", answer, answer)
        return answer["err"]

    def publish(self, port):
        return subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-q", "1",
                               "-t", "t", "-m", "x"], capture_output=True, timeout=10).returncode

    def test_start_twice_stop_and_status(self):
        self.assertEqual(self.ok("mqtt_broker_status"), STOPPED)
        self.assertEqual(self.err("mqtt_broker_start", {"port": 0}), "端口必须在 1 到 65535 之间")
        self.assertTrue(self.err("mqtt_broker_start", {}))
        self.assertEqual(self.ok("mqtt_broker_status"), STOPPED)

        addresses = [a["address"] for a in self.ok("list_local_ips")]
        for _ in range(5):  # another test may take the free port first
            port = free_port()
            first = self.h.call("mqtt_broker_start", {"port": port})
            if "ok" in first:
                break
        running = {"running": True, "port": port, "addresses": addresses}
        self.assertEqual(first, {"id": first["id"], "ok": running})
        self.assertEqual(self.publish(port), 0)
        # Already running: the stored status, whatever port was asked for; port 0 still refused.
        self.assertEqual(self.ok("mqtt_broker_start", {"port": free_port()}), running)
        self.assertEqual(self.err("mqtt_broker_start", {"port": 0}), "端口必须在 1 到 65535 之间")
        self.assertEqual(self.ok("mqtt_broker_status"), running)

        self.assertEqual(self.ok("mqtt_broker_stop"), STOPPED)
        self.assertEqual(self.ok("mqtt_broker_status"), STOPPED)
        self.assertNotEqual(self.publish(port), 0)
        self.assertEqual(self.ok("mqtt_broker_stop"), STOPPED)
        # The stop waited for the port, so the same port can be taken again at once.
        self.assertEqual(self.ok("mqtt_broker_start", {"port": port}), running)
        self.assertEqual(self.publish(port), 0)
        status, left = self.h.close()
        self.assertEqual((status, left), (0, []))

    def test_port_in_use(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen(1)
            port = holder.getsockname()[1]
            self.assertEqual(self.err("mqtt_broker_start", {"port": port}),
                             f"端口 {port} 无法监听: Address already in use (os error 98)")
        self.assertEqual(self.ok("mqtt_broker_status"), STOPPED)


if __name__ == "__main__":
    HARNESS = sys.argv.pop(1)
    unittest.main()
