"""Drives tarnwick-harness from Python tests.

    with Harness(exe, env=env) as h:
        assert h.call("profile_list") == {"id": 1, "ok": []}
        h.send("session_open", {...})
        event = h.wait_event(lambda e: e["event"] == "session://state")

Answers and events are collected by a reader thread; every wait has a timeout, and the process is
killed by its pid if it does not end in time.
"""

import json
import os
import queue
import socket
import subprocess
import threading
import time


class HarnessError(AssertionError):
    pass


class Harness:
    def __init__(self, exe, env=None, cwd=None):
        self._proc = subprocess.Popen(
            [exe],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
            cwd=cwd,
        )
        self.pid = self._proc.pid
        self._lines = queue.Queue()
        self._answers = {}
        self.events = []  # every event seen, in arrival order
        self._next_id = 1
        self._stderr = []
        self._readers = [
            threading.Thread(target=self._read_stdout, daemon=True),
            threading.Thread(target=self._read_stderr, daemon=True),
        ]
        for reader in self._readers:
            reader.start()

    def _read_stdout(self):
        for raw in self._proc.stdout:
            self._lines.put(raw.decode("utf-8"))
        self._lines.put(None)

    def _read_stderr(self):
        for raw in self._proc.stderr:
            self._stderr.append(raw.decode("utf-8", "replace"))

    @property
    def stderr(self):
        return "".join(self._stderr)

    def send(self, cmd, args=None, args_text=None, id=None):
        """Sends one call and returns its id without waiting."""
        if id is None:
            id = self._next_id
            self._next_id += 1
        request = {"id": id, "cmd": cmd}
        if args_text is not None:
            request["args_text"] = args_text
        elif args is not None:
            request["args"] = args
        self.send_line(json.dumps(request, ensure_ascii=False))
        return id

    def send_line(self, line):
        self._proc.stdin.write(line.encode("utf-8") + b"\n")
        self._proc.stdin.flush()

    def _take_one(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return False
        try:
            line = self._lines.get(timeout=remaining)
        except queue.Empty:
            return False
        if line is None:
            self._lines.put(None)  # keep the end visible to later waits
            raise HarnessError("harness ended; stderr:\n" + self.stderr)
        message = json.loads(line)
        if "event" in message:
            self.events.append(message)
        else:
            self._answers[json.dumps(message.get("id"))] = message
        return True

    def wait_answer(self, id, timeout=10.0):
        """The answer line for `id`: {"id":..,"ok":..} or {"id":..,"err":".."}."""
        key = json.dumps(id)
        deadline = time.monotonic() + timeout
        while key not in self._answers:
            if not self._take_one(deadline):
                raise HarnessError(f"no answer for id {id} within {timeout} s")
        return self._answers.pop(key)

    def call(self, cmd, args=None, args_text=None, timeout=10.0, id=None):
        return self.wait_answer(self.send(cmd, args, args_text, id), timeout)

    def wait_event(self, predicate, timeout=10.0, start=0):
        """The first event at index >= start that satisfies predicate."""
        deadline = time.monotonic() + timeout
        index = start
        while True:
            while index < len(self.events):
                if predicate(self.events[index]):
                    return self.events[index]
                index += 1
            if not self._take_one(deadline):
                raise HarnessError(f"no matching event within {timeout} s")

    def close(self, timeout=10.0):
        """Ends the input, waits for the exit and returns (status, answers left unread)."""
        if self._proc.stdin and not self._proc.stdin.closed:
            self._proc.stdin.close()
        try:
            status = self._proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise HarnessError(f"harness did not exit within {timeout} s")
        deadline = time.monotonic() + timeout
        while True:
            try:
                if not self._take_one(deadline):
                    break
            except HarnessError:
                break  # end of output
        left, self._answers = list(self._answers.values()), {}
        return status, left

    def kill(self):
        """Ends the process (by its pid) if it still runs and releases its pipes."""
        if self._proc.poll() is None:
            os.kill(self.pid, 9)
            self._proc.wait(timeout=10)
        for reader in self._readers:
            reader.join(timeout=5)
        for pipe in (self._proc.stdin, self._proc.stdout, self._proc.stderr):
            if pipe and not pipe.closed:
                pipe.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()
        return False


def refusing_port():
    """A socket holding a port on 127.0.0.1 that refuses connections until it is closed.

    A port that was merely free a moment ago can meanwhile be taken by another test, or picked
    by the connecting socket as its own end (a loopback connection to itself then succeeds);
    holding it bound without listening rules out both."""
    held = socket.socket()
    held.bind(("127.0.0.1", 0))
    return held


def isolated_env(root, **extra):
    """An environment whose configuration, data and runtime folders are under `root`."""
    env = dict(os.environ)
    for name, sub in (
        ("HOME", "home"),
        ("XDG_CONFIG_HOME", "config"),
        ("XDG_DATA_HOME", "data"),
        ("XDG_CACHE_HOME", "cache"),
        ("XDG_RUNTIME_DIR", "run"),
    ):
        path = os.path.join(root, sub)
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[name] = path
    # Never the desktop's own bus or keyring: a test that needs one starts its own.
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env.pop("DISPLAY", None)
    env["LC_ALL"] = "C.UTF-8"
    env.update(extra)
    return env
