"""A private D-Bus session bus, optionally with gnome-keyring as its Secret Service.

Every process is started here and stopped by its pid. The bus has no service directories, so
nothing is started behind our back by D-Bus activation.

As a library:
    with PrivateSecretService(root) as service:      # bus + unlocked keyring
        env = service.env                             # pass to the process under test
        service.restart_keyring()                     # same keyring files, new daemon

As a wrapper around a test program:
    python3 secret_service.py [--no-secret-service | --hung-secret-service] -- program args...

--hung-secret-service stops the keyring daemon (SIGSTOP) once it owns its name: calls to it are
queued by the bus and never answered, as with a daemon that has hung.

With a keyring, the program also gets its password in TARNWICK_KEYRING_PASSWORD: with no prompter
on the private bus, a test that locks the keyring unlocks it again with that password.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness_client import isolated_env  # noqa: E402

SECRETS_NAME = "org.freedesktop.secrets"
TEST_PASSWORD = b"tarnwick-test-password"

_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def _is_stopped(pid, timeout=10.0):
    """Whether the process reaches the stopped state (it does not if it was exiting)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            return False
        if state == "T":
            return True
        if state in ("Z", "X"):
            return False
        time.sleep(0.01)
    return False


def _stop(proc, timeout=10.0):
    if proc is None or proc.poll() is not None:
        return
    os.kill(proc.pid, signal.SIGTERM)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=timeout)


class PrivateSecretService:
    def __init__(self, root=None, keyring=True, hung=False):
        self._own_root = root is None
        self.root = root or tempfile.mkdtemp(prefix="tarnwick-secrets-")
        self.keyring = keyring
        self.hung = hung
        self.env = isolated_env(self.root)
        self._bus = None
        self._keyring = None

    def start(self):
        config = os.path.join(self.root, "bus.conf")
        with open(config, "w") as f:
            f.write(_BUS_CONFIG.format(dir=self.env["XDG_RUNTIME_DIR"]))
        self._bus = subprocess.Popen(
            ["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            env=self.env,
        )
        address = self._bus.stdout.readline().decode().strip()  # printed once it listens
        if not address:
            self.stop()
            raise RuntimeError("dbus-daemon printed no address")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        # Tells a test program that the bus is a private one it may fill and lock.
        self.env["TARNWICK_PRIVATE_BUS"] = (
            "hung-secret-service" if self.hung else "keyring" if self.keyring
            else "no-secret-service")
        if self.keyring or self.hung:
            self.start_keyring()
        if self.hung:
            self.hang_keyring()
        return self

    def hang_keyring(self, attempts=3):
        """Stops the daemon so that it keeps its bus name but answers nothing."""
        for _ in range(attempts):
            os.kill(self._keyring.pid, signal.SIGSTOP)
            # What the test needs: a daemon seen stopped (one already exiting cannot be) that the
            # bus, which answers for it meanwhile, still names as the owner.
            if _is_stopped(self._keyring.pid) and self.name_has_owner(SECRETS_NAME):
                return
            with open(os.path.join(self.root, "keyring.log"), "rb") as log:
                sys.stderr.write("gnome-keyring-daemon was not stopped holding its name; "
                                 "its log:\n" + log.read().decode(errors="replace"))
            self.restart_keyring()
        self.stop()
        raise RuntimeError("gnome-keyring-daemon did not keep " + SECRETS_NAME)

    def start_keyring(self, timeout=15.0):
        log = open(os.path.join(self.root, "keyring.log"), "ab")
        self._keyring = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            stdin=subprocess.PIPE,
            stdout=log,
            stderr=log,
            env=self.env,
        )
        log.close()
        self._keyring.stdin.write(TEST_PASSWORD)
        self._keyring.stdin.close()
        deadline = time.monotonic() + timeout
        while not self.name_has_owner(SECRETS_NAME):
            if self._keyring.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("gnome-keyring-daemon did not take " + SECRETS_NAME)
            time.sleep(0.05)

    def stop_keyring(self):
        if self._keyring is not None and self._keyring.poll() is None:
            os.kill(self._keyring.pid, signal.SIGCONT)
        _stop(self._keyring)
        self._keyring = None
        deadline = time.monotonic() + 10.0
        while self.name_has_owner(SECRETS_NAME) and time.monotonic() < deadline:
            time.sleep(0.05)

    def restart_keyring(self):
        self.stop_keyring()
        self.start_keyring()

    def name_has_owner(self, name):
        out = subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name],
            env=self.env, capture_output=True, timeout=10,
        )
        return b"boolean true" in out.stdout

    def stop(self):
        if self._keyring is not None and self._keyring.poll() is None:
            os.kill(self._keyring.pid, signal.SIGCONT)
        _stop(self._keyring)
        self._keyring = None
        if self._bus is not None:
            _stop(self._bus)
            self._bus.stdout.close()
            self._bus = None
        if self._own_root:
            shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False


def main(argv):
    keyring, hung = True, False
    if argv and argv[0] == "--no-secret-service":
        keyring = False
        argv = argv[1:]
    elif argv and argv[0] == "--hung-secret-service":
        hung = True
        argv = argv[1:]
    if not argv or argv[0] != "--" or len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    with PrivateSecretService(keyring=keyring, hung=hung) as service:
        env = dict(service.env)
        if keyring and not hung:
            env["TARNWICK_KEYRING_PASSWORD"] = TEST_PASSWORD.decode()
        proc = subprocess.Popen(argv[1:], env=env)
        try:
            return proc.wait(timeout=300)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
            return 124


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
