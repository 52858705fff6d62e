"""The real program under a private Xvfb, driven by WebKitWebDriver through selenium.

Every process is started here and stopped by its pid; every wait is bounded.
"""

import fcntl
import os
import random
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.remote.remote_connection import RemoteConnection
from selenium.webdriver.webkitgtk.options import Options

# No call to the driver may hang a test for good.
RemoteConnection.set_timeout(180)

BINARY = os.environ.get("TARNWICK_BINARY", "")
ARTEFACTS = os.environ.get("TARNWICK_ARTEFACTS", "")


def wait_until(check, timeout, what, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def stop_pid(process, timeout=5):
    if process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout)


def child_pids(pid):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return found


def pid_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[-1][0] != "Z"
    except OSError:
        return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Xvfb:
    """A display of our own: Xvfb picks a free display number and tells it through a pipe.

    Two servers started at the same moment can both report the same number, so starts are
    serialised through a lock file held until the server has reported, and so is listening.
    """

    def __init__(self, width=1920, height=1080):
        with open(os.path.join(tempfile.gettempdir(), "tarnwick-e2e-xvfb.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            tries = []
            for attempt in range(8):
                # A server of another user of this machine, whose lock file we cannot see, can
                # hold the number that Xvfb would choose every time: later tries pick their own.
                wanted = None if attempt == 0 else random.randrange(100, 30000)
                process, display = self._start(width, height, wanted)
                alive = display is not None and self._alive(process)
                if alive and self._owns(process, display):
                    self.process, self.display = process, display
                    return
                tries.append(f"{display}: {'shared' if alive else 'ended'}")
                stop_pid(process)
                time.sleep(0.5)
        raise RuntimeError(f"Xvfb did not start on a display of its own: {tries}")

    @staticmethod
    def _start(width, height, wanted=None):
        read_end, write_end = os.pipe()
        number = [] if wanted is None else [f":{wanted}"]
        process = subprocess.Popen(
            ["Xvfb", *number, "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0",
             f"{width}x{height}x24"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        try:
            # Xvfb writes the number and its newline apart and ends when the newline finds the
            # pipe closed: read up to the newline.
            deadline = time.monotonic() + 60
            told = b""
            while not told.endswith(b"\n"):
                ready, _, _ = select.select([read_end], [], [], max(0, deadline - time.monotonic()))
                chunk = os.read(read_end, 32) if ready else b""
                if not chunk:
                    break
                told += chunk
            number = told.decode().strip()
            return process, f":{number}" if number else None
        finally:
            os.close(read_end)

    @staticmethod
    def _alive(process):
        # A server that lost the race for its display ends at once.
        time.sleep(0.2)
        return process.poll() is None

    @staticmethod
    def _owns(process, display):
        # Other programs on this machine may start servers without our lock: every socket that
        # listens for this display must be one of our server's.
        ours = set()
        for fd in os.listdir(f"/proc/{process.pid}/fd"):
            try:
                target = os.readlink(f"/proc/{process.pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                ours.add(target[8:-1])
        listening = []
        with open("/proc/net/unix") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                listens = len(fields) >= 8 and fields[3] == "00010000"
                if listens and fields[7].endswith(f"/tmp/.X11-unix/X{display[1:]}"):
                    listening.append(fields[6])
        return bool(listening) and all(inode in ours for inode in listening)

    def stop(self):
        stop_pid(self.process)


def isolated_env(root, display=None):
    """An environment whose home, configuration, data and cache folders are all under root."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": os.path.join(root, "home"),
        "XDG_CONFIG_HOME": os.path.join(root, "config"),
        "XDG_DATA_HOME": os.path.join(root, "data"),
        "XDG_CACHE_HOME": os.path.join(root, "cache"),
        "XDG_RUNTIME_DIR": os.path.join(root, "run"),
        "LC_ALL": "C.UTF-8",
        # No accessibility bus and no desktop session: nothing outside the test is reached.
        "NO_AT_BRIDGE": "1",
        "GTK_A11Y": "none",
    }
    for key in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
        os.makedirs(env[key], mode=0o700, exist_ok=True)
    if display:
        env["DISPLAY"] = display
    return env


class Desktop:
    """Xvfb, WebKitWebDriver and the program, with a selenium session on its window."""

    def __init__(self, launch=None, root=None, binary=None):
        # launch: what the driver starts in place of the program (a wrapper that execs it).
        # root: user folders to reuse (kept at stop); a fresh temporary folder otherwise.
        # binary: another build of the program to drive.
        self.binary = binary or BINARY
        self.launch = launch or self.binary
        self.keep_root = root is not None
        self.root = root or tempfile.mkdtemp(prefix="tarnwick-e2e-")
        self.xvfb = None
        self.driver_process = None
        self.driver = None
        self._log = None
        try:
            self._start()
        except BaseException:
            self.stop()
            raise

    def _start(self):
        if not self.binary or not os.access(self.binary, os.X_OK):
            raise RuntimeError(f"no program to start at {self.binary!r}")
        self.xvfb = Xvfb()
        self.env = isolated_env(self.root, self.xvfb.display)
        self._log = log = open(os.path.join(self.root, "webdriver.log"), "wb")
        for attempt in range(3):
            port = free_port()
            self.driver_process = subprocess.Popen(
                ["WebKitWebDriver", f"--port={port}", "--host=127.0.0.1"],
                env=self.env, stdout=log, stderr=subprocess.STDOUT)
            try:
                wait_until(lambda: self._accepts(port) or self.driver_process.poll() is not None,
                           30, "WebKitWebDriver to listen")
            except TimeoutError:
                pass
            if self.driver_process.poll() is None and self._accepts(port):
                break
            stop_pid(self.driver_process)  # most likely the port was taken meanwhile
        else:
            raise RuntimeError("WebKitWebDriver did not start")
        options = Options()
        options.binary_location = self.launch
        # The program answers automation under its own name only.
        options.set_capability("browserName", "Tarnwick")
        self.driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{port}",
                                       options=options)
        self.driver.set_script_timeout(20)
        self.app_pid = wait_until(lambda: self._program_pid(), 30, "the program's process")
        wait_until(lambda: self.driver.execute_script(
            "return document.readyState === 'complete' && !!document.querySelector('.empty-logo')"),
            60, "the page to load")

    @staticmethod
    def _accepts(port):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            return False

    def _program_pid(self):
        for pid in child_pids(self.driver_process.pid):
            try:
                if os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(self.binary):
                    return pid
            except OSError:
                pass
        return None

    def call(self, script, *args):
        """Runs an async script whose last argument is the callback, and returns its value."""
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];\n" + script, *args)

    def x11(self, *command):
        return subprocess.run(command, env=self.env, capture_output=True, text=True,
                              timeout=10, check=True).stdout

    def top_window(self):
        """The id of the program's one mapped top-level window."""
        tree = self.x11("xwininfo", "-root", "-children")
        mapped = []
        for line in tree.splitlines():
            line = line.strip()
            if line.startswith("0x"):
                window = line.split()[0]
                if "Map State: IsViewable" in self.x11("xwininfo", "-id", window):
                    mapped.append(window)
        if len(mapped) != 1:
            raise AssertionError(f"expected exactly one mapped window, found {mapped} in:\n{tree}")
        return mapped[0]

    def screenshot(self, name):
        if ARTEFACTS:
            os.makedirs(ARTEFACTS, exist_ok=True)
            self.driver.save_screenshot(os.path.join(ARTEFACTS, name))

    def stop(self):
        program = []
        if self.driver_process is not None:
            program = child_pids(self.driver_process.pid)
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:
                pass
        if self.driver_process is not None:
            stop_pid(self.driver_process)
        # The program is the driver's child; make sure it is gone even if the driver left it.
        for pid in program:
            if pid_alive(pid):
                try:
                    os.kill(pid, signal.SIGTERM)
                    wait_until(lambda: not pid_alive(pid), 5, f"process {pid} to end")
                except (OSError, TimeoutError):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass
        if self.xvfb is not None:
            self.xvfb.stop()
        if self._log is not None:
            self._log.close()
        log = os.path.join(self.root, "webdriver.log")
        if ARTEFACTS and os.path.exists(log):
            os.makedirs(ARTEFACTS, exist_ok=True)
            shutil.copy(log, os.path.join(ARTEFACTS, f"webdriver-{os.getpid()}.log"))
        if not self.keep_root:
            shutil.rmtree(self.root, ignore_errors=True)
