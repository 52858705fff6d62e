"""Start-up time and idle memory of the program.

start-up: from the moment the process is started to the first line of the page's own script
(the performance mark "tarnwick:script-start"), over several runs under a private Xvfb.
memory: the resident set (RSS) and proportional set (PSS) of the program and its web processes,
a few seconds after start with nothing to do, without automation attached.

usage: /usr/bin/python3 startup.py <path to tarnwick> [runs]
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "e2e"))
import desktop  # noqa: E402


def startup_ms(binary):
    with tempfile.TemporaryDirectory() as scratch:
        stamp = os.path.join(scratch, "started")
        launcher = os.path.join(scratch, "launch")
        with open(launcher, "w") as f:
            f.write(f"#!/bin/sh\ndate +%s%N > {stamp}\nexec {binary} \"$@\"\n")
        os.chmod(launcher, 0o755)
        desk = desktop.Desktop(launch=launcher)
        try:
            script_start = desk.driver.execute_script(
                "const m = performance.getEntriesByName('tarnwick:script-start')[0];"
                "return m ? performance.timeOrigin + m.startTime : null;")
            with open(stamp) as f:
                started = int(f.read()) / 1e6
            return script_start - started
        finally:
            desk.stop()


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


def idle_memory(binary, settle=6):
    root = tempfile.mkdtemp(prefix="tarnwick-bench-")
    xvfb = desktop.Xvfb()
    env = desktop.isolated_env(root, xvfb.display)
    program = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        time.sleep(settle)
        processes = {}
        for pid in tree(program.pid):
            try:
                with open(f"/proc/{pid}/comm") as f:
                    name = f.read().strip()
                processes[pid] = (name, memory_kib(pid, "Rss"), memory_kib(pid, "Pss"))
            except OSError:
                pass
        return processes
    finally:
        desktop.stop_pid(program)
        xvfb.stop()


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    desktop.BINARY = binary
    times = [startup_ms(binary) for _ in range(runs)]
    print(f"start-up to the page's first script: median {statistics.median(times):.0f} ms, "
          f"min {min(times):.0f} ms, max {max(times):.0f} ms over {runs} runs")
    processes = idle_memory(binary)
    for pid, (name, rss, pss) in sorted(processes.items()):
        print(f"  {name:<24} pid {pid:<8} RSS {rss / 1024:7.1f} MiB  PSS {pss / 1024:7.1f} MiB")
    rss = sum(p[1] for p in processes.values()) / 1024
    pss = sum(p[2] for p in processes.values()) / 1024
    print(f"idle memory, program and web processes: RSS {rss:.1f} MiB (PSS {pss:.1f} MiB)")


if __name__ == "__main__":
    main()
