"""Polling speed of the Modbus page against the backend alone.

page: the real window with one Modbus TCP tab polling 32 devices of 125 holding registers each
at the shortest scan time (50 ms) against the local libmodbus server; counted are the poll reads
the page's scheduler completed (answers that reached it), and the longest gap between two
animation frames while it polls.
backend: the headless harness sending the same reads one after another, each as soon as the
previous one is answered, which is the fastest a scheduler with one read in flight can go.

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


# Counts the poll reads that reached the page and the gaps between animation frames.
PROBE = """
const bridge = window.__TARNWICK__;
const invoke = bridge.invoke.bind(bridge);
window.__bench = {reads: 0, maxGap: 0, last: 0, on: false};
bridge.invoke = (cmd, args) => {
  const p = invoke(cmd, args);
  if (cmd === 'modbus_read') p.then(() => { window.__bench.reads++; }, () => {});
  return p;
};
const frame = (t) => {
  const b = window.__bench;
  if (b.on && b.last) b.maxGap = Math.max(b.maxGap, t - b.last);
  b.last = t;
  requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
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
        d.execute_script(PROBE)
        d.find_element(By.CSS_SELECTOR, ".tab-add").click()
        for item in d.find_elements(By.CSS_SELECTOR, ".kind-menu [role=menuitem]"):
            if item.text.strip() == "Modbus TCP":
                item.click()
                break
        desktop.wait_until(lambda: d.find_elements(By.CSS_SELECTOR, ".poll"), 10, "the panel")
        d.find_element(By.CSS_SELECTOR, ".poll-devices input[type=file]").send_keys(
            setup_file(desk.root))
        desktop.wait_until(lambda: len(d.find_elements(By.CSS_SELECTOR, ".poll-device")) ==
                           DEVICES, 10, "the imported devices")
        port = d.execute_script("""
            for (const label of document.querySelectorAll('.inspector label'))
              if (label.textContent.trim() === 'Port')
                return document.getElementById(label.htmlFor) || label.querySelector('input');
            return null;""")
        port.send_keys(Keys.CONTROL, "a")
        port.send_keys(Keys.BACKSPACE)
        port.send_keys(str(server.port))
        d.find_element(By.CSS_SELECTOR, ".inspector button.wide").click()
        desktop.wait_until(lambda: d.execute_script(
            "return window.__bench.reads > 0"), 10, "the first poll read")
        start_reads = d.execute_script(
            "window.__bench.on = true; window.__bench.last = 0; window.__bench.maxGap = 0;"
            "return window.__bench.reads")
        start = time.monotonic()
        time.sleep(seconds)
        reads, gap = d.execute_script("return [window.__bench.reads, window.__bench.maxGap]")
        elapsed = time.monotonic() - start
        d.find_element(By.CSS_SELECTOR, ".inspector button.wide").click()
        d.find_element(By.CSS_SELECTOR, ".tab-close").click()
        return (reads - start_reads) / elapsed, gap
    finally:
        server.stop()


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    binary, harness_exe, server_exe = sys.argv[1:4]
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    seconds = float(sys.argv[5]) if len(sys.argv) > 5 else 5
    desk = desktop.Desktop()
    results = {"page": [], "backend": []}
    gaps = []
    try:
        desk.driver.execute_script(
            "localStorage.setItem('quillmoor.ui', JSON.stringify({lang: 'en'}))")
        for r in range(rounds):
            order = ["page", "backend"] if r % 2 == 0 else ["backend", "page"]
            for which in order:
                if which == "page":
                    rate, gap = page_round(desk, server_exe, seconds)
                    gaps.append(gap)
                else:
                    rate, _ = backend_round(harness_exe, server_exe, seconds)
                results[which].append(rate)
                print(f"round {r + 1} {which}: {rate:.0f} reads/s"
                      + (f", longest frame gap {gap:.1f} ms" if which == "page" else ""),
                      flush=True)
    finally:
        desk.stop()
    page, backend = statistics.median(results["page"]), statistics.median(results["backend"])
    print(f"median page {page:.0f} reads/s, backend alone {backend:.0f} reads/s "
          f"({100 * page / backend:.0f} %), longest frame gap {statistics.median(gaps):.1f} ms "
          f"(worst {max(gaps):.1f} ms)")


if __name__ == "__main__":
    main()
