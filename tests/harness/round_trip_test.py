"""One end-to-end round trip through tarnwick-harness with a real Secret Service."""

import json
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness_client import Harness  # noqa: E402
from secret_service import PrivateSecretService  # noqa: E402

HARNESS = None

MQTT = {
    "kind": "mqtt",
    "host": "127.0.0.1",
    "port": 1883,
    "client_id": "tw-1",
    "username": "user",
    "password": "s3cret",
    "clean_session": True,
}


class RoundTrip(unittest.TestCase):
    def setUp(self):
        self.service = PrivateSecretService().start()
        self.addCleanup(self.service.stop)
        self.file = os.path.join(
            self.service.env["XDG_CONFIG_HOME"], "com.quillmoor.app", "profiles.json")

    def harness(self):
        h = Harness(HARNESS, env=self.service.env)
        self.addCleanup(h.kill)
        return h

    def secret_of(self, profile_id):
        out = subprocess.run(
            ["secret-tool", "lookup", "application", "com.quillmoor.app", "profile_id", profile_id],
            env=self.service.env, capture_output=True, timeout=20)
        return out.stdout.decode()

    def test_profiles_survive_a_restart_with_the_password_in_the_keyring(self):
        h = self.harness()
        self.assertEqual(h.call("profile_list"), {"id": 1, "ok": []})
        self.assertTrue(os.path.isdir(os.path.dirname(self.file)))

        before = int(time.time() * 1000)
        saved = h.call("profile_save", {"request": {"id": None, "name": " 车间 ", "config": MQTT}})
        after = int(time.time() * 1000)
        profile = saved["ok"]
        # The first id this process makes: "p", the milliseconds, then the counter 1.
        self.assertTrue(profile["id"].startswith("p") and profile["id"].endswith("1"), profile)
        self.assertTrue(before <= int(profile["id"][1:-1]) <= after, profile["id"])
        self.assertEqual(profile, {"id": profile["id"], "name": "车间", "config": MQTT})

        # Raw text as the page could send it: a repeated key keeps its last value and the setup's
        # keys come back in byte order.
        raw = ('{"request":{"name":"x","name":"Modbus","config":{"kind":"tcp_client",'
               '"host":"127.0.0.1","port":502},"modbus":{"version":1,"log":true}}}')
        second = h.call("profile_save", args_text=raw)["ok"]
        self.assertEqual(second["name"], "Modbus")
        self.assertEqual(list(second["modbus"]), ["log", "version"])
        self.assertEqual(h.call("nope", {}), {"id": 4, "err": "Command nope not found"})
        self.assertEqual(h.close(), (0, []))

        with open(self.file, encoding="utf-8") as f:
            stored = json.load(f)
        self.assertEqual(stored[0]["config"]["password"], "")
        self.assertEqual(self.secret_of(profile["id"]), "s3cret")

        # A new process and a new keyring daemon on the same files.
        self.service.restart_keyring()
        h = self.harness()
        listed = h.call("profile_list")["ok"]
        self.assertEqual(listed, [profile, second])
        self.assertEqual(h.call("profile_delete", {"request": {"id": profile["id"]}}),
                         {"id": 2, "ok": None})
        self.assertEqual(h.call("profile_delete", {"request": [profile["id"]]}),
                         {"id": 3, "err": "配置档不存在"})
        self.assertEqual(h.close(), (0, []))
        self.assertEqual(self.secret_of(profile["id"]), "")

    def listener(self):
        """A TCP listener on 127.0.0.1, and the config of a TCP client session that reaches it."""
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(10)
        return listener, {"kind": "tcp_client", "host": "127.0.0.1",
                          "port": listener.getsockname()[1]}

    def test_session_events_and_the_answers_still_due_at_end_of_input(self):
        listener, config = self.listener()
        h = self.harness()
        self.assertEqual(h.call("session_open", {"request": {"id": "t1", "config": config}}),
                         {"id": 1, "ok": None})
        peer, _ = listener.accept()
        self.addCleanup(peer.close)
        peer.settimeout(10)
        h.wait_event(lambda e: e["event"] == "session://state"
                     and e["payload"]["state"] == "connected")
        peer.sendall(b"\x01\xff")
        frame = h.wait_event(lambda e: e["event"] == "session://frame"
                             and e["payload"]["direction"] == "rx")
        self.assertEqual(frame["payload"]["bytes"], [1, 255])

        send = {"request": {"session_id": "t1", "mode": "ascii", "payload": "yo"}}
        self.assertEqual(h.call("session_send", send, id="send"), {"id": "send", "ok": None})
        self.assertEqual(peer.recv(16), b"yo")
        # A task command, then the end of input at once: its answer still comes before the exit.
        h.send("session_close", args_text='{"request":["t1"]}', id="close")
        self.assertEqual(h.close(), (0, [{"id": "close", "ok": None}]))
        self.assertEqual(peer.recv(16), b"")  # closed by the session

    def test_calls_in_one_write_each_see_what_the_calls_before_them_did(self):
        listener, config = self.listener()
        h = self.harness()
        calls = [
            {"id": "open", "cmd": "session_open", "args": {"request": {"id": "t", "config": config}}},
            {"id": "a", "cmd": "session_send",
             "args": {"request": {"session_id": "t", "mode": "ascii", "payload": "a"}}},
            {"id": "status", "cmd": "mqtt_broker_status", "args": {}},
            {"id": "b", "cmd": "session_send",
             "args": {"request": {"session_id": "t", "mode": "ascii", "payload": "b"}}},
            {"id": "stop", "cmd": "mqtt_broker_stop", "args": {}},
            {"id": "c", "cmd": "session_send",
             "args": {"request": {"session_id": "t", "mode": "ascii", "payload": "c"}}},
        ]
        # One write: in-place calls (open, the broker's) and task calls (the sends) arrive together.
        h.send_line("\n".join(json.dumps(c) for c in calls))
        stopped = {"running": False, "port": 0, "addresses": []}
        expected = {"open": None, "a": None, "status": stopped, "b": None, "stop": stopped,
                    "c": None}
        for id, result in expected.items():
            self.assertEqual(h.wait_answer(id), {"id": id, "ok": result}, id)
        peer, _ = listener.accept()
        self.addCleanup(peer.close)
        peer.settimeout(10)
        received = b""
        while len(received) < 3:
            chunk = peer.recv(16)
            if not chunk:
                break
            received += chunk
        self.assertEqual(received, b"abc")
        self.assertEqual(h.close(), (0, []))

    def test_lines_that_are_no_call_are_answered_with_the_reason(self):
        h = self.harness()
        cases = [
            ("garbage", None, "harness: line is not JSON: expected value at line 1 column 1"),
            ("[1]", None, "harness: line is not an object"),
            ('{"id":7}', 7, 'harness: "cmd" must be a string'),
            ('{"id":8,"cmd":"profile_list","args":{},"args_text":"{}"}', 8,
             'harness: give "args" or "args_text", not both'),
        ]
        for line, id, error in cases:
            h.send_line(line)
            self.assertEqual(h.wait_answer(id), {"id": id, "err": error}, line)
        self.assertEqual(h.call("profile_list"), {"id": 1, "ok": []})
        self.assertEqual(h.close(), (0, []))


if __name__ == "__main__":
    HARNESS = sys.argv.pop(1)
    unittest.main()
