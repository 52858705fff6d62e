"""Our broker against clients nobody here wrote: mosquitto_pub/mosquitto_sub and paho-mqtt, at
protocol levels 3, 4 and 5, on 127.0.0.1.

Usage: real_clients_test.py PATH_TO_BROKER_PEER
"""

import os
import select
import subprocess
import sys
import tempfile
import time
import unittest

import paho.mqtt.client as paho

PEER = None
HOST = "127.0.0.1"
MOSQUITTO_VERSIONS = ["mqttv31", "mqttv311", "mqttv5"]
PAHO_LEVELS = [("3", paho.MQTTv31), ("4", paho.MQTTv311), ("5", paho.MQTTv5)]


class Peer:
    """The broker peer process, started and stopped by its pid."""

    def __init__(self):
        self.proc = subprocess.Popen([PEER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        line = self.answer()
        assert line.startswith("port "), line
        self.port = int(line.split()[1])

    def answer(self, limit=10.0):
        ready, _, _ = select.select([self.proc.stdout], [], [], limit)
        if not ready:
            raise AssertionError("broker peer did not answer")
        return self.proc.stdout.readline().strip()

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        return self.answer()

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=5)
        self.proc.stdout.close()


class LineReader:
    """A mosquitto_sub child whose output lines are read with a time limit."""

    def __init__(self, args):
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.buffer = b""

    def line(self, limit=5.0):
        deadline = time.monotonic() + limit
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if not ready:
                return None
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()

    def close(self):
        self.proc.kill()
        self.proc.wait(timeout=5)
        self.proc.stdout.close()


class MosquittoClientsTest(unittest.TestCase):
    def setUp(self):
        self.peer = Peer()
        self.addCleanup(self.peer.close)

    def pub(self, version, *args, timeout=10):
        return subprocess.run(["mosquitto_pub", "-V", version, "-h", HOST, "-p",
                               str(self.peer.port), *args], capture_output=True, timeout=timeout)

    def sub(self, version, *args, timeout=10):
        return subprocess.run(["mosquitto_sub", "-V", version, "-h", HOST, "-p",
                               str(self.peer.port), *args], capture_output=True, timeout=timeout)

    def live_sub(self, version, *args):
        reader = LineReader(["mosquitto_sub", "-V", version, "-h", HOST, "-p",
                             str(self.peer.port), "-F", "%r %q %t %p", *args])
        self.addCleanup(reader.close)
        return reader

    def wait_subscribed(self, version, reader, probe_topic, expected=None):
        # mosquitto_sub says nothing once subscribed: probe until a probe message comes back.
        for _ in range(50):
            self.assertEqual(self.pub(version, "-q", "1", "-t", probe_topic, "-m", "probe")
                             .returncode, 0)
            line = reader.line(0.2)
            if line is not None:
                self.assertEqual(line, expected or f"0 0 {probe_topic} probe")
                return
        self.fail("subscription never became active")

    def next_non_probe(self, reader):
        while True:
            line = reader.line()
            if line is None or not line.endswith(" probe"):
                return line

    def test_publish_subscribe_with_wildcards_and_dollar_topics(self):
        for version in MOSQUITTO_VERSIONS:
            with self.subTest(version=version):
                reader = self.live_sub(version, "-q", "2", "-t", "+/x", "-t", "w/#")
                self.wait_subscribed(version, reader, f"probe{version}/x")
                # Sent one at a time with acknowledgements, so their order is the routing order.
                sends = [("1", "$SYS/x", "a"), ("2", "w/1/2", "b"), ("0", "no/y", "c"),
                         ("2", "w", "d"), ("1", "end/x", "e")]
                for qos, topic, payload in sends:
                    done = self.pub(version, "-q", qos, "-t", topic, "-m", payload)
                    self.assertEqual(done.returncode, 0, done.stderr)
                got = [self.next_non_probe(reader) for _ in range(4)]
                # Every delivery at QoS 0 with the retain flag clear, exactly once.
                self.assertEqual(got, ["0 0 $SYS/x a", "0 0 w/1/2 b", "0 0 w d", "0 0 end/x e"])
                self.assertIsNone(reader.line(0.3))

    def test_retained_store_replace_delete(self):
        for version in MOSQUITTO_VERSIONS:
            with self.subTest(version=version):
                topic = f"r/{version}"
                for payload in ("one", "two"):
                    self.assertEqual(self.pub(version, "-r", "-q", "1", "-t", topic, "-m",
                                              payload).returncode, 0)
                got = self.sub(version, "-t", topic, "-C", "1", "-W", "5", "-F", "%r %t %p")
                self.assertEqual(got.stdout.decode().strip(), f"0 {topic} two")
                self.assertEqual(self.pub(version, "-r", "-q", "1", "-t", topic, "-n")
                                 .returncode, 0)
                got = self.sub(version, "-t", topic, "-C", "1", "-W", "1")
                self.assertEqual(got.returncode, 27)  # mosquitto_sub's time-out: nothing came
                self.assertEqual(got.stdout, b"")

    def test_packet_body_limit(self):
        for version in MOSQUITTO_VERSIONS:
            with self.subTest(version=version):
                topic = "big"
                # Body: topic (2 + 3), packet id (2), at level 5 the property block (1).
                overhead = 7 + (1 if version == "mqttv5" else 0)
                # Both filters travel in one SUBSCRIBE, so once the probe comes back the
                # reader holds the other one too.
                reader = self.live_sub(version, "-t", topic, "-t", "p/big", "-F", "%t %l")
                self.wait_subscribed(version, reader, "p/big", "p/big 5")
                with tempfile.NamedTemporaryFile() as payload:
                    payload.write(b"\x42" * (1_048_576 - overhead))
                    payload.flush()
                    fits = self.pub(version, "-q", "1", "-t", topic, "-f", payload.name)
                    self.assertEqual(fits.returncode, 0, fits.stderr)
                    self.assertEqual(reader.line(10), f"{topic} {1_048_576 - overhead}")
                    payload.write(b"\x42")
                    payload.flush()
                    refused = self.pub(version, "-q", "1", "-t", topic, "-f", payload.name)
                    self.assertNotEqual(refused.returncode, 0)
                    self.assertIsNone(reader.line(0.5))


def wait_until(condition, clients, limit=5.0):
    """Runs the clients' network loops (no threads of paho's own) until condition() holds."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return True
        for client in clients:
            client.loop(0.02)
    return condition()


class Recorder:
    def __init__(self, client_id, protocol, port):
        self.connected = False
        self.disconnected = False
        self.subscribed = 0
        self.published = set()
        self.messages = []
        self.client = paho.Client(client_id=client_id, protocol=protocol)
        self.client.on_connect = lambda *a: setattr(self, "connected", True)
        self.client.on_disconnect = lambda *a: setattr(self, "disconnected", True)
        self.client.on_subscribe = lambda *a: setattr(self, "subscribed", self.subscribed + 1)
        self.client.on_publish = lambda c, u, mid, *rest: self.published.add(mid)
        self.client.on_message = lambda c, u, m: self.messages.append(
            (m.topic, m.payload, m.qos, m.retain))
        self.client.connect(HOST, port, keepalive=60)
        if not wait_until(lambda: self.connected, [self.client]):
            raise AssertionError("no CONNACK")

    def subscribe(self, filters):
        before = self.subscribed
        self.client.subscribe([(f, 2) for f in filters])
        if not wait_until(lambda: self.subscribed > before, [self.client]):
            raise AssertionError("no SUBACK")

    def close(self):
        self.client.disconnect()
        self.client.loop(0.05)


class PahoTest(unittest.TestCase):
    def setUp(self):
        self.peer = Peer()
        self.addCleanup(self.peer.close)

    def recorder(self, client_id, protocol):
        r = Recorder(client_id, protocol, self.peer.port)
        self.addCleanup(r.close)
        return r

    def test_dollar_topics_and_overlapping_filters(self):
        for level, protocol in PAHO_LEVELS:
            with self.subTest(level=level):
                sub = self.recorder(f"sub{level}", protocol)
                sub.subscribe(["#", "+/x", "$SYS/#"])
                pub = self.recorder(f"pub{level}", protocol)
                info = pub.client.publish("$SYS/x", b"v", qos=1)
                self.assertTrue(wait_until(lambda: info.mid in pub.published, [pub.client]))
                self.assertTrue(wait_until(lambda: len(sub.messages) >= 3, [sub.client]))
                self.assertEqual(sub.messages, [("$SYS/x", b"v", 0, False)] * 3)

    def test_qos_one_and_two_publishes_finish(self):
        for level, protocol in PAHO_LEVELS:
            with self.subTest(level=level):
                sub = self.recorder("", protocol)
                sub.subscribe(["q/#"])
                pub = self.recorder("", protocol)
                infos = [pub.client.publish(f"q/{n}", b"m", qos=n % 2 + 1) for n in range(20)]
                self.assertTrue(wait_until(lambda: all(i.mid in pub.published for i in infos),
                                           [pub.client]))
                self.assertTrue(wait_until(lambda: len(sub.messages) >= 20, [sub.client]))
                self.assertEqual([m[0] for m in sub.messages], [f"q/{n}" for n in range(20)])
                self.assertFalse(wait_until(lambda: len(sub.messages) > 20, [sub.client], 0.3))

    def test_retained_delivered_once_per_subscribe_with_retain_clear(self):
        for level, protocol in PAHO_LEVELS:
            with self.subTest(level=level):
                pub = self.recorder("", protocol)
                info = pub.client.publish(f"keep{level}/x", b"r", qos=1, retain=True)
                self.assertTrue(wait_until(lambda: info.mid in pub.published, [pub.client]))
                sub = self.recorder("", protocol)
                sub.subscribe([f"keep{level}/x", f"keep{level}/+"])
                self.assertTrue(wait_until(lambda: sub.messages, [sub.client]))
                self.assertFalse(wait_until(lambda: len(sub.messages) > 1, [sub.client], 0.3))
                self.assertEqual(sub.messages, [(f"keep{level}/x", b"r", 0, False)])

    def test_take_over_of_a_client_id(self):
        for level, protocol in PAHO_LEVELS:
            with self.subTest(level=level):
                first = self.recorder(f"same{level}", protocol)
                first.subscribe(["t"])
                second = self.recorder(f"same{level}", protocol)
                self.assertTrue(wait_until(lambda: first.disconnected, [first.client, second.client]))
                self.assertFalse(second.disconnected)
                second.subscribe(["t"])
                info = second.client.publish("t", b"x", qos=1)
                self.assertTrue(wait_until(lambda: second.messages and info.mid in second.published,
                                           [second.client]))
                self.assertEqual(first.messages, [])

    def test_stop_with_clients_connected_then_start_on_the_same_port(self):
        clients = [self.recorder(f"c{level}", protocol) for level, protocol in PAHO_LEVELS]
        clients[0].subscribe(["#"])
        info = clients[1].client.publish("before", b"1", qos=1, retain=True)
        self.assertTrue(wait_until(lambda: info.mid in clients[1].published,
                                   [c.client for c in clients]))
        self.assertEqual(self.peer.command("stop"), "stopped")
        self.assertTrue(wait_until(lambda: all(c.disconnected for c in clients),
                                   [c.client for c in clients]))
        refused = subprocess.run(["mosquitto_pub", "-h", HOST, "-p", str(self.peer.port), "-t",
                                  "t", "-m", "x"], capture_output=True, timeout=10)
        self.assertNotEqual(refused.returncode, 0)

        self.assertEqual(self.peer.command("start"), f"port {self.peer.port}")
        again = self.recorder("after", paho.MQTTv311)
        again.subscribe(["#"])
        # The retained message of the earlier run is gone with its state.
        self.assertFalse(wait_until(lambda: again.messages, [again.client], 0.3))


if __name__ == "__main__":
    PEER = sys.argv.pop(1)
    unittest.main()
