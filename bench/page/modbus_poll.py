"""Polling speed of the Modbus page against the backend alone.

page: the real window with one Modbus TCP tab polling 32 devices of 125 holding registers each
at the shortest scan time (50 ms) against the local libmodbus server; counted are the poll reads
the page's scheduler completed (the sum of the devices' "Tx" counters), and the longest gap between two
animation frames while it polls (from one second after the connect, once the first answers are
in the table).
backend: the headless harness sending the same reads one after another, each as soon as the
previous one is answered, which is the fastest a scheduler with one read in flight can go.
bridge: the same loop in the window's script, straight on the shell's bridge with no panel: what
the window's command path alone allows, so that page / bridge is the panel's own cost.

Rounds alternate between the two, the order rotating each round; medians are reported.

usage: /usr/bin/python3 modbus_poll.py <tarnwick> <tarnwick-harness> <modbus_test_server>
                                       [rounds] [seconds]
"""

import json
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if len(sys.argv) > 1:
    os.environ["TARNWICK_BINARY"] = os.path.abspath(sys.argv[1])  # read by desktop at import
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "harness"))
import desktop  # noqa: E402
from harness_client import Harness  # noqa: E402

DEVICES = 32
WARM_UP = float(os.environ.get('WARM_UP', '1'))
QUANTITY = 125


def setup_file(folder):
    polls = [{"id": f"d{i}", "name": f"dev {i}", "slave": i + 1, "fn": 3, "address": 0,
              "quantity": QUANTITY, "scanMs": 50} for i in range(DEVICES)]
    path = os.path.join(folder, "modbus-poll.json")
    with open(path, "w") as f:
        json.dump({"version": 1, "log": False, "polls": polls}, f)
    return path


class Server:
    def __init__(self, exe):
        import select
        import subprocess
        self.process = subprocess.Popen([exe, "tcp", "0"], stdout=subprocess.PIPE)
        ready, _, _ = select.select([self.process.stdout], [], [], 10)
        line = self.process.stdout.readline().decode().strip() if ready else ""
        if not line.startswith("port "):
            self.stop()
            raise RuntimeError(f"server did not start: {line!r}")
        self.port = int(line[5:])

    def stop(self):
        desktop.stop_pid(self.process)
        self.process.stdout.close()


def config(port):
    return {"kind": "modbus_tcp", "host": "127.0.0.1", "port": port, "unit_id": 1,
            "timeout_ms": 1000}


def backend_round(harness_exe, server_exe, seconds):
    server = Server(server_exe)
    scratch = tempfile.mkdtemp(prefix="tarnwick-bench-")
    env = dict(os.environ, XDG_CONFIG_HOME=scratch, LC_ALL="C.UTF-8")
    try:
        with Harness(harness_exe, env=env) as h:
            h.call("session_open", {"request": {"id": "bench", "config": config(server.port)}})
            h.wait_event(lambda e: e["event"] == "session://state"
                         and e["payload"]["state"] == "connected", timeout=10)
            reads, start = 0, time.monotonic()
            while time.monotonic() - start < seconds:
                answer = h.call("modbus_read", {"request": {
                    "session_id": "bench", "slave": reads % DEVICES + 1, "function": 3,
                    "address": 0, "quantity": QUANTITY, "log": False}})
                if "ok" not in answer:
                    raise RuntimeError(f"read failed: {answer}")
                reads += 1
            return reads / (time.monotonic() - start), None
    finally:
        server.stop()


# The gaps between animation frames while the panel polls.
PROBE = """
window.__bench = {maxGap: 0, last: 0};
const frame = (t) => {
  const b = window.__bench;
  if (b.last) { b.maxGap = Math.max(b.maxGap, t - b.last); if (b.gaps && t - b.last > 50) b.gaps.push([Math.round(t), Math.round(t - b.last)]); }
  b.last = t;
  requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
"""

# The reads each device has completed, as its status line counts them ("Tx n").
TX_OF_EACH = """
const done = arguments[arguments.length - 1];
const devices = [...document.querySelectorAll('.poll-device')];
const counts = [];
const next = () => {
  if (counts.length === devices.length) return done(counts);
  devices[counts.length].click();
  requestAnimationFrame(() => requestAnimationFrame(() => {
    counts.push(Number(document.querySelector('.poll-status span').textContent.split(' ').pop()));
    next();
  }));
};
next();
"""


def page_round(desk, server_exe, seconds):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    server = Server(server_exe)
    d = desk.driver
    try:
        d.refresh()
        desktop.wait_until(lambda: d.execute_script(
            "return !!document.querySelector('.empty-logo')"), 20, "the page")
        d.find_element(By.CSS_SELECTOR, ".tab-add").click()
        for item in d.find_elements(By.CSS_SELECTOR, ".kind-menu [role=menuitem]"):
            if item.text.strip() == "Modbus TCP":
                item.click()
                break
        desktop.wait_until(lambda: d.find_elements(By.CSS_SELECTOR, ".poll"), 10, "the panel")
        d.find_element(By.CSS_SELECTOR, ".poll-devices input[type=file]").send_keys(
            setup_file(desk.root))
        # Counted in the page: an element handle the driver made may be gone by the time it is
        # returned while the list is drawn anew.
        desktop.wait_until(lambda: d.execute_script(
            "return document.querySelectorAll('.poll-device').length") == DEVICES, 10,
            "the imported devices")
        port = d.execute_script("""
            for (const label of document.querySelectorAll('.inspector label'))
              if (label.textContent.trim() === 'Port')
                return document.getElementById(label.htmlFor) || label.querySelector('input');
            return null;""")
        port.send_keys(Keys.CONTROL, "a")
        port.send_keys(str(server.port))
        connect = d.find_element(By.CSS_SELECTOR, ".inspector button.wide")
        d.execute_script(PROBE)
        start = time.monotonic()
        connect.click()
        # The gaps are taken once the first answers are in the table: while the scan runs.
        time.sleep(WARM_UP)
        d.execute_script("window.__bench.maxGap = 0; window.__bench.gaps = []")
        time.sleep(max(0, seconds - WARM_UP))
        gap = d.execute_script("return window.__bench.maxGap")
        if os.environ.get("SHOW_GAPS"):
            print("gaps over 50 ms:", d.execute_script("return window.__bench.gaps"))
        d.find_element(By.CSS_SELECTOR, ".inspector button.wide").click()
        elapsed = time.monotonic() - start
        desktop.wait_until(lambda: d.execute_script(
            "return !!document.querySelector('.log-head .status.disconnected')"), 10,
            "the session to end")
        d.set_script_timeout(60)
        reads = sum(d.execute_async_script(TX_OF_EACH))
        d.find_element(By.CSS_SELECTOR, ".tab-close").click()
        return reads / elapsed, gap
    finally:
        server.stop()


def bridge_loop(body):
    """A script that opens a Modbus TCP session on the bridge, runs `body` (which counts `reads`
    for `seconds` from `start`), closes the session and reports the reads per second."""
    return """
const [port, seconds, devices, quantity] = arguments;
const done = arguments[arguments.length - 1];
const shell = window.__TARNWICK__;
const read = (slave) => shell.invoke('modbus_read', {request: {session_id: 'bench-bridge', slave,
  function: 3, address: 0, quantity, log: false, write_address: 0, write_registers: []}});
shell.invoke('session_open', {request: {id: 'bench-bridge', config: {kind: 'modbus_tcp',
  host: '127.0.0.1', port, unit_id: 1, timeout_ms: 1000}}}).then(async () => {
  for (let i = 0; i < 200; i++) {  // until the session has connected
    try { await read(1); break; } catch { await new Promise((r) => setTimeout(r, 50)); }
  }
  let reads = 0;
  const start = performance.now();
""" + body + """
  const elapsed = performance.now() - start;
  await shell.invoke('session_close', {request: {session_id: 'bench-bridge'}});
  done(reads / elapsed * 1000);
}, (e) => done(String(e)));
"""


# Each read as soon as the previous one is answered.
BRIDGE_LOOP = bridge_loop("""
  while (performance.now() - start < seconds * 1000) await read(reads++ % devices + 1);
""")

# The same reads at the pace the page's scheduler keeps, with nothing of the page: one read in
# flight, a device due again 50 ms after its answer, the due ones served in turn from the one after
# the last served, and at least 40 ms (at most 400) before the next look while none is due. What
# the panel could reach if taking an answer cost it nothing.
PACED_LOOP = bridge_loop("""
  let position = 0;
  const due = new Array(devices).fill(-Infinity);
  await new Promise((finish, fail) => {
    const round = () => {
      const now = performance.now();
      if (now - start >= seconds * 1000) return finish();
      for (let k = 0; k < devices; k++) {
        const i = (position + k) % devices;
        if (due[i] > now) continue;
        position = (i + 1) % devices;
        read(i + 1).then(() => {
          reads++;
          due[i] = performance.now() + 50;
          setTimeout(round, 0);
        }, fail);
        return;
      }
      setTimeout(round, Math.max(40, Math.min(400, Math.min(...due) - now)));
    };
    round();
  });
""")


def bridge_round(desk, server_exe, seconds):
    server = Server(server_exe)
    try:
        d = desk.driver
        d.refresh()
        desktop.wait_until(lambda: d.execute_script(
            "return !!document.querySelector('.empty-logo')"), 20, "the page")
        d.execute_script(PROBE)
        d.set_script_timeout(seconds + 60)
        rate = d.execute_async_script(BRIDGE_LOOP, server.port, seconds, DEVICES, QUANTITY)
        if not isinstance(rate, (int, float)):
            raise RuntimeError(f"bridge loop failed: {rate}")
        return rate, d.execute_script("return window.__bench.maxGap")
    finally:
        server.stop()


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    binary, harness_exe, server_exe = sys.argv[1:4]
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    seconds = float(sys.argv[5]) if len(sys.argv) > 5 else 5
    desk = desktop.Desktop()
    # The driver runs on this machine and reads a chosen file by its path itself.
    from selenium.webdriver.remote.file_detector import UselessFileDetector
    desk.driver.file_detector = UselessFileDetector()
    results = {"page": [], "bridge": [], "backend": []}
    gaps, bridge_gaps = [], []
    try:
        desk.driver.execute_script(
            "localStorage.setItem('quillmoor.ui', JSON.stringify({lang: 'en'}))")
        for r in range(rounds):
            arms = ["page", "bridge", "backend"]
            for which in arms[r % 3:] + arms[:r % 3]:
                if which == "page":
                    rate, gap = page_round(desk, server_exe, seconds)
                    gaps.append(gap)
                elif which == "bridge":
                    rate, gap = bridge_round(desk, server_exe, seconds)
                    bridge_gaps.append(gap)
                else:
                    rate, _ = backend_round(harness_exe, server_exe, seconds)
                results[which].append(rate)
                print(f"round {r + 1} {which}: {rate:.0f} reads/s"
                      + (f", longest frame gap {gap:.1f} ms" if which != "backend" else ""),
                      flush=True)
    finally:
        desk.stop()
    page, bridge, backend = (statistics.median(results[k]) for k in ("page", "bridge", "backend"))
    print(f"median page {page:.0f} reads/s, window bridge alone {bridge:.0f} reads/s, backend "
          f"alone {backend:.0f} reads/s (page {100 * page / backend:.0f} % of the backend, "
          f"{100 * page / bridge:.0f} % of the bridge); longest frame gap "
          f"{statistics.median(gaps):.1f} ms (worst {max(gaps):.1f} ms), beside "
          f"{statistics.median(bridge_gaps):.1f} ms for the bare bridge loop on the empty page")


if __name__ == "__main__":
    main()
