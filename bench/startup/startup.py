"""Start-up time and idle memory of the program, beside the engine's own MiniBrowser showing the
same built page.

time to content: from the moment the process is started to the first line of the page's own
script (the performance mark "tarnwick:script-start"), each under a private Xvfb and driven by
WebKitWebDriver. The program loads its page itself; MiniBrowser is sent to the page (served
from 127.0.0.1) by the driver as soon as the driver has it, so its figure includes that one
command. Rounds are interleaved, the order rotated; medians reported.
memory: the resident (RSS) and proportional (PSS) set of each browser and all its processes, a
few seconds after start with the page shown and nothing to do, without automation attached;
interleaved the same way.

usage: /usr/bin/python3 startup.py <path to tarnwick> <built page folder> [rounds]
"""

import functools
import http.server
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "e2e"))
import desktop  # noqa: E402
from selenium import webdriver  # noqa: E402
from selenium.webdriver.webkitgtk.options import Options  # noqa: E402

MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
MARK = ("const m = performance.getEntriesByName('tarnwick:script-start')[0];"
        "return m ? performance.timeOrigin + m.startTime : null;")


def launcher(scratch, binary, stamp):
    path = os.path.join(scratch, "launch")
    with open(path, "w") as f:
        f.write(f"#!/bin/sh\ndate +%s%N > {stamp}\nexec {binary} \"$@\"\n")
    os.chmod(path, 0o755)
    return path


def started_ms(stamp):
    with open(stamp) as f:
        return int(f.read()) / 1e6


def program_content_ms(binary):
    with tempfile.TemporaryDirectory() as scratch:
        stamp = os.path.join(scratch, "started")
        desk = desktop.Desktop(launch=launcher(scratch, binary, stamp))
        try:
            return desk.driver.execute_script(MARK) - started_ms(stamp)
        finally:
            desk.stop()


def minibrowser_content_ms(url):
    with tempfile.TemporaryDirectory() as scratch:
        stamp = os.path.join(scratch, "started")
        xvfb = desktop.Xvfb()
        env = desktop.isolated_env(scratch, xvfb.display)
        port = desktop.free_port()
        driver_process = subprocess.Popen(
            ["WebKitWebDriver", f"--port={port}", "--host=127.0.0.1"], env=env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        driver = None
        try:
            desktop.wait_until(lambda: desktop.Desktop._accepts(port), 10, "WebKitWebDriver")
            options = Options()
            options.binary_location = launcher(scratch, MINIBROWSER, stamp)
            options.add_argument("--automation")
            driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{port}",
                                      options=options)
            driver.get(url)
            mark = desktop.wait_until(lambda: driver.execute_script(MARK), 20, "the page")
            return mark - started_ms(stamp)
        finally:
            if driver is not None:
                try:
                    driver.quit()
                except Exception:
                    pass
            desktop.stop_pid(driver_process)
            xvfb.stop()


def tree(pid):
    pids = [pid]
    for child in desktop.child_pids(pid):
        pids += tree(child)
    return pids


def memory_kib(pid, field):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def idle_memory(command, settle=6):
    """RSS and PSS in MiB of the process started by command and every process below it."""
    root = tempfile.mkdtemp(prefix="tarnwick-bench-")
    xvfb = desktop.Xvfb()
    env = desktop.isolated_env(root, xvfb.display)
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        time.sleep(settle)
        rss = pss = 0
        for pid in tree(process.pid):
            try:
                rss += memory_kib(pid, "Rss")
                pss += memory_kib(pid, "Pss")
            except OSError:
                pass
        return rss / 1024, pss / 1024
    finally:
        desktop.stop_pid(process)
        xvfb.stop()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(folder):
    handler = functools.partial(QuietHandler, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    binary = os.path.abspath(sys.argv[1])
    page = os.path.abspath(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    desktop.BINARY = binary
    if not os.access(MINIBROWSER, os.X_OK):
        sys.exit(f"{MINIBROWSER} is missing (it comes with libwebkit2gtk-4.1-0)")
    server = serve(page)
    url = f"http://127.0.0.1:{server.server_address[1]}/index.html"
    contenders = {
        "Tarnwick": (lambda: program_content_ms(binary), [binary]),
        "MiniBrowser, same page": (lambda: minibrowser_content_ms(url), [MINIBROWSER, url]),
    }
    names = list(contenders)
    content = {name: [] for name in names}
    memory = {name: [] for name in names}
    for r in range(rounds):
        for k in range(len(names)):
            name = names[(r + k) % len(names)]
            content[name].append(contenders[name][0]())
    for r in range(min(rounds, 3)):
        for k in range(len(names)):
            name = names[(r + k) % len(names)]
            memory[name].append(idle_memory(contenders[name][1]))
    server.shutdown()

    print(f"{rounds} rounds of start-up, {min(rounds, 3)} of idle memory, order rotated; medians\n")
    print("| browser | time to content ms | min | max | RSS MiB (all processes) | PSS MiB |")
    print("|---|---:|---:|---:|---:|---:|")
    for name in names:
        times = content[name]
        rss = statistics.median(m[0] for m in memory[name])
        pss = statistics.median(m[1] for m in memory[name])
        print(f"| {name} | {statistics.median(times):.0f} | {min(times):.0f} | {max(times):.0f} "
              f"| {rss:.1f} | {pss:.1f} |")
    ratio = statistics.median(content["Tarnwick"]) / statistics.median(
        content["MiniBrowser, same page"])
    print(f"\ntime to content, Tarnwick / MiniBrowser: {ratio:.2f}")


if __name__ == "__main__":
    main()
