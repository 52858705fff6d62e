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
import struct
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.remote.remote_connection import RemoteConnection
from selenium.webdriver.webkitgtk.options import Options

# No call to the driver may hang a test for good.
CALL_LIMIT = 180
# A new session starts the program; normally within seconds, on a loaded machine within a minute.
SESSION_LIMIT = 90
RemoteConnection.set_timeout(CALL_LIMIT)

BINARY = os.environ.get("TARNWICK_BINARY", "")
ARTEFACTS = os.environ.get("TARNWICK_ARTEFACTS", "")


# The bound of a wait for something the program or the page does, where a desk machine takes a
# moment: a loaded two-core machine has taken twenty times as long. It only stops a hung test.
WAIT = 60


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


def hold_children(pid):
    """A pidfd for each child of pid: unlike a bare pid, it keeps naming that process after it
    has ended and been reaped, when its number may already belong to another test's process."""
    held = []
    for child in child_pids(pid):
        try:
            fd = os.pidfd_open(child)
        except OSError:
            continue
        # Opened after the listing: the number may have been reused in between.
        if _parent_of(child) != pid:
            os.close(fd)
            continue
        held.append(fd)
    return held


def _parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


def _ended(pidfd, timeout):
    """Whether the process behind pidfd ends within timeout (its pidfd turns readable)."""
    ready, _, _ = select.select([pidfd], [], [], timeout)
    return bool(ready)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def socket_inodes(pid):
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    return inodes


def listens(pid, port):
    """True when process pid has a socket listening on 127.0.0.1:port."""
    try:
        ours = socket_inodes(pid)
        with open("/proc/net/tcp") as f:
            rows = f.readlines()[1:]
    except OSError:
        return False
    address = f"0100007F:{port:04X}"
    # Columns: slot, local address, remote address, state (0A: listening), ..., inode.
    return any(row.split()[1] == address and row.split()[3] == "0A" and row.split()[9] in ours
               for row in rows)


class Xvfb:
    """A display of our own: Xvfb picks a free display number and tells it through a pipe.

    Two servers started at the same moment can both report the same number, so starts are
    serialised through a lock file held until the server has reported, and so is listening.
    A loaded machine has seen a server end right after it started: such a start is tried again,
    a bounded number of times and after a pause that lets a burst of load pass, and what each
    failed server wrote on its error output goes into the error.
    """

    TRIES = 8
    START_LIMIT = 240  # seconds, for all the tries together

    def __init__(self, width=1920, height=1080):
        deadline = time.monotonic() + self.START_LIMIT
        tries = []
        with open(os.path.join(tempfile.gettempdir(), "tarnwick-e2e-xvfb.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            for attempt in range(self.TRIES):
                # A server of another user of this machine, whose lock file we cannot see, can
                # hold the number that Xvfb would choose every time: later tries pick their own.
                wanted = None if attempt == 0 else random.randrange(100, 30000)
                errors = tempfile.TemporaryFile()
                process, display = self._start(width, height, wanted, errors, deadline)
                failure = self._failure(process, display, deadline)
                if failure is None:
                    self.process, self.display, self._errors = process, display, errors
                    return
                stop_pid(process)
                errors.seek(0)
                said = [line for line in errors.read().decode(errors="replace").splitlines()
                        if line.strip() not in ("", "(EE)")][-6:]
                errors.close()
                tries.append(f"{display or wanted}: {failure} (exit {process.returncode}): "
                             + " | ".join(said))
                if time.monotonic() > deadline:
                    break
                time.sleep(min(0.5 * (attempt + 1), 3))
        raise RuntimeError("Xvfb did not start on a display of its own:\n" + "\n".join(tries))

    @staticmethod
    def _start(width, height, wanted, errors, deadline):
        read_end, write_end = os.pipe()
        number = [] if wanted is None else [f":{wanted}"]
        process = subprocess.Popen(
            # No reset when the last client leaves, as the readiness check's connection does:
            # a reset compiles the keymap again while the program may be connecting.
            ["Xvfb", *number, "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset",
             "-screen", "0", f"{width}x{height}x24"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=errors)
        os.close(write_end)
        try:
            # The number comes once the server is set up and listens; a server that fails first
            # closes the pipe without a word. Xvfb writes the number and its newline apart and
            # ends when the newline finds the pipe closed: read up to the newline.
            said = b""
            while not said.endswith(b"\n"):
                left = deadline - time.monotonic()
                ready, _, _ = select.select([read_end], [], [], max(left, 0))
                chunk = os.read(read_end, 32) if ready else b""
                if not chunk:
                    break
                said += chunk
            number = said.decode().strip()
            return process, f":{number}" if number.isdigit() else None
        finally:
            os.close(read_end)

    @classmethod
    def _failure(cls, process, display, deadline):
        """None when process serves display on its own; else what went wrong."""
        if display is None:
            return "reported no display"
        if not cls._answers(display, deadline):
            return "ended" if process.poll() is not None else "does not answer"
        if process.poll() is not None:
            return "ended"
        # Other programs on this machine may start servers without our lock.
        return None if cls._owns(process, display) else "shared"

    @staticmethod
    def _answers(display, deadline):
        """True once a server on display accepts an X connection."""
        # Byte order, protocol 11.0, no authorisation: the reply's first byte is 1 on success.
        setup = struct.pack("<cxHHHHxx", b"l", 11, 0, 0, 0)
        path = f"/tmp/.X11-unix/X{display[1:]}"
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(max(min(deadline - time.monotonic(), 60), 1))
            try:
                s.connect(path)
                s.sendall(setup)
                return s.recv(1) == b"\x01"
            except OSError:
                return False

    @staticmethod
    def _owns(process, display):
        # Every socket that listens for this display must be one of our server's.
        ours = socket_inodes(process.pid)
        listening = []
        with open("/proc/net/unix") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                is_listener = len(fields) >= 8 and fields[3] == "00010000"
                if is_listener and fields[7].endswith(f"/tmp/.X11-unix/X{display[1:]}"):
                    listening.append(fields[6])
        return bool(listening) and all(inode in ours for inode in listening)

    def stop(self):
        stop_pid(self.process)
        self._errors.close()


# How the window is drawn under Xvfb, where the only GL is Mesa's software one. Animation frames
# a second in the real window (1280x820) with one TCP client tab shown and no traffic, counted in
# the page over 3 s windows: the first 15 s after the tab opened, then at rest, then with one line
# of text changing every frame. Beside other builds (load 15-25 on 8 cores), and with program,
# Xvfb and driver on two cores that four busy loops share (load 23-39):
#                                        8 cores, load 15-25           2 cores, 4 busy loops
#   setting                              start    at rest  changing    start    changing
#   softpipe (plain software GL)         0.8-10   60       0.7-1.2     0.4-8    0.2-0.6
#   llvmpipe (Mesa's default)            0.3-40   60       18-23       0.1-37   7-9
#   llvmpipe, painting on the CPU        31       60       23-28       2-24     5-8
#   compositing off                      83-88    61       61-62       39-53    40-50
# (At rest on two cores all four drew 48-61.)
# Softpipe leaves a changing page at about a frame a second; llvmpipe, with or without painting
# on the CPU, has crashed the web process's compositor inside its LLVM-compiled code under heavy
# load. With compositing off the web process holds no GL at all and draws every frame; the one
# thing it needs is a change to paint before a screenshot (see Desktop.screenshot).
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
        # Of the renderers a user without a GPU gets, the one that held up best: the web engine
        # paints the window itself, without compositing through GL (figures above).
        "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        # A bus that is not there, so nothing autolaunches a session bus that outlives the test.
        "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(root, "run", "no-session-bus"),
    }
    for key in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
        os.makedirs(env[key], mode=0o700, exist_ok=True)
    if display:
        env["DISPLAY"] = display
    return env


PAINT_EVERY_FRAME = """
document.getElementById('e2e-paint')?.remove();
const pixel = document.createElement('div');
pixel.id = 'e2e-paint';
pixel.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none';
document.body.appendChild(pixel);
let odd = false;
(function tick() {
  if (!pixel.isConnected) return;
  odd = !odd;
  pixel.style.backgroundColor = odd ? 'rgba(0,0,0,0.01)' : 'rgba(0,0,0,0.02)';
  requestAnimationFrame(tick);
})();
"""
STOP_PAINTING = "document.getElementById('e2e-paint')?.remove()"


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
            port = self._start_driver(log)
            try:
                self.driver = self._new_session(port)
                break
            except Exception as error:
                # Once in a few hundred starts on a loaded machine the new session was never
                # answered: what the processes were doing is kept, and the start tried again.
                said = f"new session on attempt {attempt} failed: {error!r}\n" + self._processes()
                print(said, file=sys.stderr, flush=True)
                log.flush()
                said += self._program_stacks()
                with open(log.name, "rb") as written:
                    said += "driver and program said:\n" + written.read()[-4000:].decode(
                        errors="replace")
                if ARTEFACTS:
                    os.makedirs(ARTEFACTS, exist_ok=True)
                    name = f"session-failure-{os.getpid()}-{time.time_ns()}.txt"
                    with open(os.path.join(ARTEFACTS, name), "w") as record:
                        record.write(said)
                self._stop_driver()
        else:
            raise RuntimeError("WebKitWebDriver gave no session")
        self.driver.set_script_timeout(WAIT)
        self.app_pid = wait_until(lambda: self._program_pid(), 30, "the program's process")
        wait_until(lambda: self.driver.execute_script(
            "return document.readyState === 'complete' && !!document.querySelector('.empty-logo')"),
            60, "the page to load")

    def _start_driver(self, log):
        for attempt in range(3):
            port = free_port()
            self.driver_process = subprocess.Popen(
                ["WebKitWebDriver", f"--port={port}", "--host=127.0.0.1"],
                env=self.env, stdout=log, stderr=subprocess.STDOUT)
            # Another test's driver may take the port meanwhile: only our driver listening on it
            # will do.
            pid = self.driver_process.pid
            try:
                wait_until(lambda: listens(pid, port) or self.driver_process.poll() is not None,
                           30, "WebKitWebDriver to listen")
            except TimeoutError:
                pass
            if self.driver_process.poll() is None and listens(pid, port):
                return port
            stop_pid(self.driver_process)
        raise RuntimeError("WebKitWebDriver did not start")

    def _new_session(self, port):
        options = Options()
        options.binary_location = self.launch
        # The program answers automation under its own name only.
        options.set_capability("browserName", "Tarnwick")
        RemoteConnection.set_timeout(SESSION_LIMIT)
        try:
            return webdriver.Remote(command_executor=f"http://127.0.0.1:{port}", options=options)
        finally:
            RemoteConnection.set_timeout(CALL_LIMIT)

    def _processes(self):
        """The driver's process tree, with each one's state and where it waits."""
        lines = []

        def walk(pid, depth):
            try:
                with open(f"/proc/{pid}/status") as f:
                    fields = dict(line.split(":", 1) for line in f if ":" in line)
                with open(f"/proc/{pid}/wchan") as f:
                    wchan = f.read()
            except OSError:
                return
            lines.append(f"{'  ' * depth}{pid} {fields['Name'].strip()} "
                         f"{fields['State'].strip()} {wchan}")
            for child in child_pids(pid):
                walk(child, depth + 1)

        walk(self.driver_process.pid, 0)
        return "\n".join(lines) + "\n"

    def _program_stacks(self):
        """Where each thread of the program waits, when gdb is there to tell."""
        if not shutil.which("gdb"):
            return ""
        said = ""
        for pid in child_pids(self.driver_process.pid):
            try:
                said += subprocess.run(
                    ["gdb", "-batch", "-p", str(pid), "-ex", "thread apply all bt 25"],
                    capture_output=True, text=True, timeout=120).stdout[-20000:]
            except subprocess.TimeoutExpired:
                pass
        return said

    def _stop_driver(self, program=None):
        if program is None:
            program = hold_children(self.driver_process.pid)
        stop_pid(self.driver_process)
        # The program is the driver's child; make sure it is gone even if the driver left it.
        for pidfd in program:
            try:
                if not _ended(pidfd, 0):
                    signal.pidfd_send_signal(pidfd, signal.SIGTERM)
                    if not _ended(pidfd, 5):
                        signal.pidfd_send_signal(pidfd, signal.SIGKILL)
            except OSError:
                pass  # it has ended
            finally:
                os.close(pidfd)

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
            # Without compositing the capture waits for the window's next paint, which a page
            # that does not change never makes: a pixel in a corner changes its transparency
            # every frame until the capture is back.
            self.driver.execute_script(PAINT_EVERY_FRAME)
            try:
                self.driver.save_screenshot(os.path.join(ARTEFACTS, name))
            finally:
                self.driver.execute_script(STOP_PAINTING)

    def stop(self):
        program = []
        if self.driver_process is not None:
            program = hold_children(self.driver_process.pid)
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:
                pass
        if self.driver_process is not None:
            self._stop_driver(program)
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
